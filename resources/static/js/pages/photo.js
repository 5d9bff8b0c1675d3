// 拍照识别: photos of component bags are recognised one by one on this machine (no network), each
// showing its text lines and the bar codes found on it, both editable. 识别并解析 joins the photos
// into the marked text ("【图N】" before each photo's lines) and hands it, with the codes of each
// photo, to a label parser: the offline reader (one item per photo, no AI), or, when an AI service
// is configured and the user chose it, the AI parser. A photo that gave no item says so on its card
// and in a list under the review, from which it can be added as it stands; the items land in the
// same review table as the import page and are written the same way. Photos go to the service one
// at a time, two at once, so each shows its own progress and its own failure while the others go on.
// 拍照录入 opens the camera's preview window on this machine (not in the page); the photos taken
// there come back recognised and join the grid like uploaded ones.

import {api} from '../api.js';
import {accept_drops, h, toast} from '../ui.js';
import {IntakePage} from '../shared/intake_review.js';
import {dropped_lines_list} from '../shared/import_dropped.js';
import {take_handed_photos} from '../shared/photo_handoff.js';

const IMAGE_TYPES = ['.png', '.jpg', '.jpeg', '.webp', '.bmp'];
const AT_ONCE = 2;
const MODE_KEY = 'qb-photo-mode';
const MODES = {offline: '离线解析', ai: 'AI 解析'};
const PARSE_URL = {offline: '/api/ocr/parse_offline', ai: '/api/ocr/parse_text'};
const UNREAD_WORDS = {
  title: '没有读出元件的照片',
  hint: '这些照片没有写入上面的表格。可以在照片卡片里修改文字或条码后重新解析，或按原文添加后在表格里修改。',
  unit: '张',
};

export async function mount(root) {
  const page = new IntakePage(root, (p) => new PhotoSource(p).element);
  await page.start();
  return () => page.leave();
}

function is_image_name(name) {
  const lower = name.toLowerCase();
  return IMAGE_TYPES.some((ending) => lower.endsWith(ending));
}

function lines_of(text) {
  return text.split('\n').map((line) => line.trim()).filter(Boolean);
}

// One photo: its thumbnail, state, and the recognised lines and codes the user may correct. A
// camera photo comes as its recognised lines and a small preview (its file is gone once it was read).
class Photo {
  constructor(file, on_remove, camera_lines = null, camera_thumb = '') {
    this.file = file;
    this.state = 'waiting'; // waiting, working, done, failed
    this.url = camera_lines ? '' : URL.createObjectURL(file);
    this.status = h('p', {class: 'ph-status', role: 'status'}, '等待识别');
    this.bar = h('div', {class: 'ph-bar'});
    this.lines = h('textarea', {class: 'ph-lines', rows: 5, spellcheck: 'false', 'aria-label': '识别出的文字（每行一条）',
      placeholder: '识别出的文字', disabled: true});
    this.codes = h('textarea', {class: 'ph-codes', rows: 2, spellcheck: 'false', 'aria-label': '条码内容（每行一个）',
      placeholder: '条码内容', disabled: true});
    const remove = h('button', {type: 'button', class: 'imp-remove', title: '移除这张照片', 'aria-label': '移除这张照片'}, '×');
    remove.addEventListener('click', () => on_remove(this));
    this.number = h('span', {class: 'ph-number'});
    let thumb;
    if (camera_lines && !camera_thumb) {
      thumb = h('span', {class: 'ph-no-preview'}, '摄像头拍摄');
    } else if (camera_lines) {
      thumb = h('img', {src: camera_thumb, alt: '摄像头拍摄'});
      thumb.addEventListener('error', () => thumb.replaceWith(h('span', {class: 'ph-no-preview'}, '摄像头拍摄')));
    } else {
      thumb = h('img', {src: this.url, alt: ''});
      thumb.addEventListener('error', () => thumb.replaceWith(h('span', {class: 'ph-no-preview'}, '无法预览')));
    }
    this.element = h('figure', {class: 'ph-photo'},
      h('div', {class: 'ph-thumb'}, thumb, this.number, remove),
      h('figcaption', {},
        h('span', {class: 'ph-name', title: file.name}, file.name),
        this.bar, this.status, this.lines, this.codes));
    if (camera_lines) {
      this.show(camera_lines, []);
    } else if (!is_image_name(file.name)) {
      this.fail('仅支持 png/jpg/webp/bmp 图片');
    }
  }

  show(lines, codes) {
    this.lines.value = lines.join('\n');
    this.codes.value = codes.map((c) => c.replace(/[\x1d\x1e\x04]/g, (ch) => CONTROL_SHOWN[ch])).join('\n');
    this.lines.disabled = false;
    this.codes.disabled = false;
    const found = [lines.length ? `${lines.length} 行文字` : '', codes.length ? `${codes.length} 个条码` : '']
      .filter(Boolean).join('，');
    this.set_state('done', found ? `已识别 ${found}` : '未识别到文字，可手动填写');
  }

  set_number(n) {
    this.tag = `图${n}`;
    this.number.textContent = this.tag;
  }

  set_state(state, message) {
    this.state = state;
    this.element.dataset.state = state;
    this.status.textContent = message;
  }

  fail(message) {
    this.set_state('failed', message);
  }

  // Whether the last parse read an item from this photo; a photo without one says so.
  mark_unread(unread) {
    if (unread) {
      this.element.dataset.unread = 'true';
      this.status.textContent = '未读出元件：可修改文字或条码后重新解析';
    } else if (this.element.dataset.unread) {
      delete this.element.dataset.unread;
      this.status.textContent = '已解析';
    }
  }

  async recognise() {
    this.set_state('working', '正在识别…');
    const form = new FormData();
    form.append('file', this.file, this.file.name);
    try {
      const answer = await api.upload('/api/ocr', form, {quiet: true});
      const lines = Array.isArray(answer?.lines) ? answer.lines : [];
      const codes = Array.isArray(answer?.codes) ? answer.codes : [];
      this.show(lines, codes);
    } catch (err) {
      this.fail(err?.message || String(err));
    }
  }

  // What goes to the parser: the edited lines, and the codes with their separators restored.
  text_lines() {
    return lines_of(this.lines.value);
  }
  code_texts() {
    return lines_of(this.codes.value).map((c) => c.replace(/<GS>|<RS>|<EOT>/g, (m) => CONTROL_BACK[m]));
  }

  release() {
    if (this.url) URL.revokeObjectURL(this.url);
  }
}

// Camera choice and capture. The list comes from the service (scanned at most every 30 s unless
// refreshed); the capture request waits while the native window is open, so the page says which
// keys to press there.
class CameraControls {
  constructor(on_groups) {
    this.on_groups = on_groups;
    this.select = h('select', {id: 'ph-camera', 'aria-label': '选择摄像头'},
      h('option', {value: '1'}, '摄像头 1'));
    this.refresh_button = h('button', {type: 'button', class: 'btn', id: 'ph-camera-refresh'}, '刷新');
    this.refresh_button.addEventListener('click', () => this.load(true));
    this.capture_button = h('button', {type: 'button', class: 'btn primary', id: 'ph-capture'}, '拍照录入');
    this.capture_button.addEventListener('click', () => this.capture());
    this.status = h('p', {class: 'hint', id: 'ph-camera-status', role: 'status'});
    this.keys = h('p', {class: 'ph-camera-keys', id: 'ph-camera-keys', hidden: true},
      '拍照窗口已在本机打开：按「空格」拍一张，「退格」撤销上一张，「回车」完成并识别，「Esc」放弃全部。');
    this.warn = h('p', {class: 'ph-camera-warn', id: 'ph-camera-warn', role: 'alert', hidden: true});
    this.element = h('div', {class: 'ph-camera'},
      h('div', {class: 'row'}, h('label', {for: 'ph-camera'}, '摄像头'), this.select, this.refresh_button,
        this.capture_button),
      this.status, this.keys, this.warn);
    this.load(false);
  }

  async load(force) {
    this.refresh_button.disabled = true;
    this.status.textContent = force ? '正在重新检测摄像头…' : '正在读取摄像头列表…';
    try {
      const answer = await api.get(force ? '/api/camera/list?force=1' : '/api/camera/list', {quiet: true});
      const devices = Array.isArray(answer?.devices) ? answer.devices : [];
      const chosen = this.select.value;
      this.select.replaceChildren(...devices.map((d) => h('option', {value: String(d.index)},
        `摄像头 ${d.index}${d.name ? `：${d.name}` : ''}（${d.ok ? '可用' : '未检测到'}）`)));
      const present = devices.filter((d) => d.ok);
      const keep = devices.some((d) => String(d.index) === chosen && d.ok);
      this.select.value = keep ? chosen : String(present.length ? present[0].index : 1);
      this.status.textContent = present.length ? `检测到 ${present.length} 个摄像头` : '未检测到摄像头，可插好后点「刷新」';
    } catch (err) {
      this.status.textContent = `读取摄像头列表失败：${err?.message || err}`;
    } finally {
      this.refresh_button.disabled = false;
    }
  }

  async capture() {
    this.capture_button.disabled = true;
    this.select.disabled = true;
    this.warn.hidden = true;
    this.keys.hidden = false;
    this.status.textContent = '正在打开拍照窗口…';
    try {
      const answer = await api.post('/api/camera/capture', {device: Number(this.select.value)}, {quiet: true});
      const groups = Array.isArray(answer?.groups) ? answer.groups : [];
      this.on_groups(groups, Array.isArray(answer?.thumbs) ? answer.thumbs : []);
      this.status.textContent = `已拍摄并识别 ${groups.length} 张照片`;
      if (answer?.warn_light) {
        this.warn.textContent = answer.warn_light;
        this.warn.hidden = false;
      }
    } catch (err) {
      this.status.textContent = err?.message || String(err);
      toast(this.status.textContent, 'error');
    } finally {
      this.keys.hidden = true;
      this.capture_button.disabled = false;
      this.select.disabled = false;
    }
  }
}

// The group, record and end separators of distributor Data Matrix codes, shown as visible symbols.
const CONTROL_SHOWN = {'\x1d': '<GS>', '\x1e': '<RS>', '\x04': '<EOT>'};
const CONTROL_BACK = {'<GS>': '\x1d', '<RS>': '\x1e', '<EOT>': '\x04'};

class PhotoSource {
  constructor(page) {
    this.page = page;
    this.photos = [];
    this.queue = [];
    this.running = 0;
    this.parse_seq = 0;

    this.input = h('input', {type: 'file', id: 'ph-file', class: 'sr-only', multiple: true,
      accept: IMAGE_TYPES.join(','), 'aria-label': '选择照片'});
    this.input.addEventListener('change', () => {
      this.add(Array.from(this.input.files || []));
      this.input.value = '';
    });
    const drop = h('label', {class: 'imp-drop', for: 'ph-file'},
      h('span', {class: 'imp-drop-title'}, '点击选择或拖入料袋照片（可多选）'),
      h('span', {class: 'hint'}, '支持 png / jpg / webp / bmp，识别在本机完成'));
    accept_drops(drop, (files) => this.add(Array.from(files)));

    this.camera = new CameraControls((groups, thumbs) => this.add_camera(groups, thumbs));

    this.grid = h('div', {class: 'ph-grid', id: 'ph-grid'});
    this.summary = h('span', {class: 'hint', id: 'ph-summary'});
    this.parse_button = h('button', {type: 'button', class: 'btn primary', id: 'ph-parse', disabled: true}, '识别并解析');
    this.parse_button.addEventListener('click', () => this.parse());
    // Without an AI service the offline reader is the only way; with one the user chooses.
    this.ai_ready = false;
    this.mode = localStorage.getItem(MODE_KEY) === 'offline' ? 'offline' : 'ai';
    this.mode_buttons = Object.entries(MODES).map(([key, title]) =>
      h('button', {type: 'button', class: 'imp-mode', id: `ph-mode-${key}`, role: 'radio',
        onclick: () => this.set_mode(key)}, title));
    this.modes = h('div', {class: 'imp-modes', id: 'ph-modes', role: 'radiogroup', 'aria-label': '解析方式', hidden: true},
      this.mode_buttons);
    this.show_mode();
    this.load_ai_state();
    const clear = h('button', {type: 'button', class: 'btn', id: 'ph-clear'}, '清空照片');
    clear.addEventListener('click', () => this.clear());
    page.parse_error = h('p', {class: 'imp-parse-error', id: 'imp-parse-error', role: 'alert', hidden: true});
    page.after_commit = () => this.clear();

    this.element = h('section', {class: 'card imp-source'},
      h('div', {class: 'imp-head'}, h('h2', {}, '拍照识别料袋标签'),
        h('a', {class: 'btn', href: '#/import'}, '← 返回导入')),
      h('p', {class: 'hint'},
        '每张照片一般是一袋元器件。照片在本机识别出文字和料袋上的二维码/条码，可逐张核对修改；' +
        '「离线解析」在本机按标签上的型号、品牌、封装、数量等字段每张读出一项，不需要 AI；' +
        '配置了「设置 → AI」后也可选「AI 解析」，标准标签仍在本机解析，其余每 16 张一批交给 AI 服务。' +
        '条码中的型号和数量优先于识别的文字。'),
      drop, this.input, this.camera.element, this.grid,
      h('div', {class: 'row ph-parse-row'}, this.modes, this.parse_button, clear, this.summary),
      page.parse_error);
    this.show_summary();
    const handed = take_handed_photos();
    if (handed.length) this.add(handed);
  }

  async load_ai_state() {
    try {
      const settings = await api.get('/api/settings', {quiet: true});
      const ai = settings?.ai || {};
      this.ai_ready = Boolean(ai.configured) || ai.provider === 'ollama';
    } catch {
      this.ai_ready = false; // the offline reader needs no settings
    }
    this.show_mode();
  }

  set_mode(key) {
    this.mode = key;
    localStorage.setItem(MODE_KEY, key);
    this.show_mode();
  }

  // The route the next parse takes: the chosen one when AI is there, else the offline reader.
  route() {
    return this.ai_ready ? this.mode : 'offline';
  }

  show_mode() {
    this.modes.hidden = !this.ai_ready;
    this.modes.style.display = this.ai_ready ? '' : 'none'; // .imp-modes sets a display of its own
    this.mode_buttons.forEach((button, i) => {
      const on = Object.keys(MODES)[i] === this.mode;
      button.classList.toggle('is-on', on);
      button.setAttribute('aria-checked', String(on));
    });
  }

  add(files) {
    for (const file of files) {
      const photo = new Photo(file, (p) => this.remove(p));
      this.photos.push(photo);
      this.grid.append(photo.element);
      if (photo.state === 'waiting') this.queue.push(photo);
    }
    this.renumber();
    this.pump();
  }

  // The text groups of a capture run, one card per photo, with the photos' previews.
  add_camera(groups, thumbs = []) {
    const stamp = new Date().toLocaleTimeString('zh-CN', {hour12: false});
    groups.forEach((lines, i) => {
      const name = {name: `摄像头 ${stamp} 第 ${i + 1} 张`};
      const thumb = typeof thumbs[i] === 'string' && thumbs[i].startsWith('data:image/') ? thumbs[i] : '';
      const photo = new Photo(name, (p) => this.remove(p), Array.isArray(lines) ? lines : [], thumb);
      this.photos.push(photo);
      this.grid.append(photo.element);
    });
    this.renumber();
  }

  remove(photo) {
    this.photos = this.photos.filter((p) => p !== photo);
    this.queue = this.queue.filter((p) => p !== photo);
    photo.element.remove();
    photo.release();
    this.renumber();
  }

  clear() {
    for (const photo of this.photos) photo.release();
    this.photos = [];
    this.queue = [];
    this.grid.replaceChildren();
    this.renumber();
  }

  renumber() {
    this.photos.forEach((photo, i) => photo.set_number(i + 1));
    this.show_summary();
  }

  async pump() {
    while (this.running < AT_ONCE && this.queue.length) {
      const photo = this.queue.shift();
      this.running += 1;
      this.show_summary();
      photo.recognise().finally(() => {
        this.running -= 1;
        this.show_summary();
        this.pump();
      });
    }
  }

  show_summary() {
    const count = (state) => this.photos.filter((p) => p.state === state).length;
    const done = count('done');
    const failed = count('failed');
    const pending = count('waiting') + count('working');
    const parts = [`共 ${this.photos.length} 张`, `已识别 ${done} 张`];
    if (pending) parts.push(`识别中 ${pending} 张`);
    if (failed) parts.push(`失败 ${failed} 张`);
    this.summary.textContent = this.photos.length ? parts.join('，') : '还没有照片';
    this.parse_button.disabled = pending > 0 || done === 0;
  }

  // The marked text of the recognised photos under their shown numbers, and their codes.
  marked() {
    const blocks = [];
    const codes = {};
    for (const photo of this.photos) {
      if (photo.state !== 'done') continue;
      const lines = photo.text_lines();
      blocks.push(`【${photo.tag}】`, ...(lines.length ? lines : ['(无文字)']));
      const texts = photo.code_texts();
      if (texts.length) codes[photo.tag] = texts;
    }
    return {text: blocks.join('\n'), codes};
  }

  parse() {
    const {text, codes} = this.marked();
    if (!text) {
      toast('没有已识别的照片', 'error');
      return;
    }
    // The tags as sent: a photo removed meanwhile renumbers the cards.
    const parsed = this.photos.filter((p) => p.state === 'done').map((photo) => ({photo, tag: photo.tag}));
    let answer = null;
    const seq = ++this.parse_seq;
    const route = this.route();
    this.page.parse(this.parse_button, async () => {
      answer = await api.post(PARSE_URL[route], {text, codes});
      // No AI was asked: no token count to show.
      return route === 'offline' ? {...answer, usage: undefined} : answer;
    }).then(() => {
      if (answer && seq === this.parse_seq && !this.page.gone) this.show_unread(parsed, answer);
    });
  }

  // Photos of the parse that gave no item: marked on their cards and listed under the review, each
  // with its text, to be added as it stands.
  show_unread(parsed, answer) {
    const items = Array.isArray(answer?.items) ? answer.items : [];
    const read = new Set(items.map((item) => item?.source_image));
    const unread = parsed.filter(({photo, tag}) => this.photos.includes(photo) && !read.has(tag));
    for (const {photo} of parsed) photo.mark_unread(unread.some((u) => u.photo === photo));
    const review = this.page.review;
    if (!unread.length || !review) return;
    const entries = unread.map(({photo, tag}) => {
      const lines = photo.text_lines();
      const raw = `【${tag}】 ${lines.join('\n')}`;
      return {
        line: `【${tag}】 ${lines.length ? lines.join(' ') : '（无文字）'}`,
        reason: lines.length ? '未读出元件' : '没有文字',
        item: {name: lines[0] || '', brand: '', package: '', qty: '10', qty_guessed: true,
          spec: lines.slice(1).join(' '), cat_key: null, subcat: '', raw, source_image: tag},
      };
    });
    review.body.after(dropped_lines_list(entries, (item) => review.add_item(item), UNREAD_WORDS));
  }
}
