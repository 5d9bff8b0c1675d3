// Small DOM helpers shared by every page: element builder, toasts, busy states.

// h('div', {class: 'card', onclick: fn}, child, 'text', [more]) builds an element.
// Attributes starting with "on" become listeners; null/false attributes and children are skipped.
export function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === null || value === undefined || value === false) continue;
    if (key.startsWith('on') && typeof value === 'function') {
      el.addEventListener(key.slice(2), value);
    } else if (key === 'dataset') {
      Object.assign(el.dataset, value);
    } else if (key in el && typeof value !== 'string') {
      el[key] = value;
    } else {
      el.setAttribute(key, value === true ? '' : String(value));
    }
  }
  append_children(el, children);
  return el;
}

function append_children(el, children) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) append_children(el, child);
    else el.append(child instanceof Node ? child : String(child));
  }
}

// A message in the corner. Errors stay until closed or for a long while, since the user must be
// able to read a server message in full; other kinds fade after a few seconds.
export function toast(message, kind = 'info') {
  const box = document.getElementById('qb-toasts');
  if (!box) return;
  const close = () => item.remove();
  const item = h(
    'div',
    {class: `toast ${kind}`, role: kind === 'error' ? 'alert' : 'status'},
    h('span', {class: 'toast-text'}, message),
    h('button', {class: 'toast-close', type: 'button', 'aria-label': '关闭', onclick: close}, '×'),
  );
  box.append(item);
  while (box.children.length > 5) box.firstElementChild.remove();
  setTimeout(close, kind === 'error' ? 15000 : 3500);
}

// Page-wide progress line: shown while any request is pending, after a short delay so that
// quick answers do not flicker.
let pending = 0;
let show_timer = null;

export function busy_begin() {
  pending += 1;
  if (pending === 1) {
    show_timer = setTimeout(() => document.documentElement.classList.add('is-loading'), 150);
  }
}

export function busy_end() {
  pending = Math.max(0, pending - 1);
  if (pending === 0) {
    clearTimeout(show_timer);
    document.documentElement.classList.remove('is-loading');
  }
}

// Runs fn while the button shows a spinner and refuses further clicks; the page stays usable.
export async function with_busy(button, fn) {
  if (button.disabled) return undefined;
  button.disabled = true;
  button.classList.add('is-busy');
  button.setAttribute('aria-busy', 'true');
  try {
    return await fn();
  } finally {
    button.disabled = false;
    button.classList.remove('is-busy');
    button.removeAttribute('aria-busy');
  }
}

// A drop zone: highlighted while files are dragged over it; on_files gets the dropped FileList.
export function accept_drops(zone, on_files) {
  zone.addEventListener('dragover', (event) => {
    event.preventDefault();
    zone.classList.add('is-over');
  });
  zone.addEventListener('dragleave', () => zone.classList.remove('is-over'));
  zone.addEventListener('drop', (event) => {
    event.preventDefault();
    zone.classList.remove('is-over');
    if (event.dataTransfer?.files?.length) on_files(event.dataTransfer.files);
  });
}

// Mounts the current page afresh through the shell's router, so that the new mount's cleanup
// (the unsaved-changes guard of a table) is the one the shell runs on leaving.
export function remount() {
  window.dispatchEvent(new HashChangeEvent('hashchange'));
}

// What is shown where data could not be read or a request failed: what failed, the service's own
// message and 重试. As a card it stands in for a page or a whole card; `inline` is the one-line
// form inside a card that stays on the page. Without `retry` the page is mounted afresh.
export function failure_card(title, err, retry = remount, {inline = false} = {}) {
  const message = err?.message || String(err);
  const button = h('button', {type: 'button', class: 'btn', onclick: retry}, '重试');
  if (inline) return h('div', {class: 'failure-line'}, h('p', {}, `${title}：${message}`), button);
  return h('section', {class: 'card failure-card'}, h('h2', {}, title), h('p', {class: 'hint'}, message), button);
}

// The card shown by pages that are not built yet.
export function placeholder(text) {
  return h(
    'section',
    {class: 'card placeholder'},
    h('h2', {}, '即将推出'),
    h('p', {}, text),
    h('p', {class: 'hint'}, '该功能正在开发中，敬请期待。'),
  );
}

export function loading_note(text = '正在加载…') {
  return h('div', {class: 'page-loading'}, h('span', {class: 'spinner'}), text);
}

// The browser's own form-check bubbles speak the browser's language, not the page's: every field
// that fails its check gets the Chinese message instead, and loses it again once edited.
export function chinese_validation(doc = document) {
  const message = (el) => {
    const v = el.validity;
    if (v.valueMissing) return '请填写此项';
    if (v.badInput) return el.type === 'number' ? '请输入数字' : '请输入有效的值';
    if (v.rangeUnderflow) return `不能小于 ${el.min}`;
    if (v.rangeOverflow) return `不能大于 ${el.max}`;
    if (v.stepMismatch) {
      const step = Number(el.step);
      return step === 1 ? '请输入整数' : `请输入 ${el.step} 的整数倍`;
    }
    if (v.typeMismatch) return el.type === 'email' ? '请输入有效的邮箱地址' : '请输入有效的网址';
    if (v.tooShort) return `至少需要 ${el.minLength} 个字符`;
    if (v.tooLong) return `最多 ${el.maxLength} 个字符`;
    if (v.patternMismatch) return el.title || '格式不正确';
    return '';
  };
  doc.addEventListener('invalid', (event) => {
    const el = event.target;
    if (!el.setCustomValidity) return;
    el.setCustomValidity('');
    const text = message(el);
    if (text) el.setCustomValidity(text);
  }, true);
  const clear = (event) => event.target.setCustomValidity?.('');
  doc.addEventListener('input', clear, true);
  doc.addEventListener('change', clear, true);
}

// A file's size as people read it: 512 B, 1.5 KB, 12.3 MB, 1.25 GB.
export function format_size(bytes) {
  const n = Number(bytes) || 0;
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  if (n < 1024 * 1024 * 1024) return `${(n / 1024 / 1024).toFixed(1)} MB`;
  return `${(n / 1024 / 1024 / 1024).toFixed(2)} GB`;
}
