// 检查更新 on the settings page: asks the service for the latest published release and shows the
// versions and the release's download addresses. Nothing is downloaded; the service gives up
// after its own time limit, so the card always comes back. A build without a release address
// says so instead of failing; a failure's technical text waits under 详情.

import {api} from '../api.js';
import {format_size, h, with_busy} from '../ui.js';

function show_release(r) {
  const verdict = r.has_update
    ? h('p', {class: 'update-verdict', dataset: {state: 'update'}}, `有新版本 ${r.latest_version} 可用。`)
    : r.is_newer_than_release
      ? h('p', {class: 'update-verdict', dataset: {state: 'ahead'}}, `当前版本比最新发布的 ${r.latest_version} 更新。`)
      : h('p', {class: 'update-verdict', dataset: {state: 'current'}}, '已是最新版本。');
  return [
    verdict,
    h('p', {class: 'hint'}, `当前版本 ${r.current_version} · 最新发布 ${r.latest_version}`,
      r.published_at ? ` · 发布于 ${r.published_at}` : ''),
    r.release_url ? h('p', {}, h('a', {href: r.release_url, target: '_blank', rel: 'noopener'}, '发布页面')) : null,
    r.assets?.length
      ? h('ul', {class: 'update-assets'}, r.assets.map((a) => h('li', {},
        a.url ? h('a', {href: a.url, target: '_blank', rel: 'noopener'}, a.name) : a.name,
        ` (${format_size(a.size)})`, a.sha256 ? h('div', {class: 'hint'}, 'SHA-256：', h('code', {}, a.sha256)) : null)))
      : h('p', {class: 'hint'}, '该版本没有可下载的安装文件。'),
    r.release_notes ? h('div', {class: 'update-notes'}, r.release_notes) : null,
  ];
}

export function update_card() {
  const result = h('div', {class: 'update-result', id: 'update-result', role: 'status'});
  const button = h('button', {type: 'button', class: 'btn', id: 'update-check'}, '检查更新');
  button.addEventListener('click', () => with_busy(button, async () => {
    result.replaceChildren(h('p', {class: 'hint'}, '正在查询最新版本…'));
    try {
      result.replaceChildren(...show_release(await api.get('/api/update/check', {quiet: true})).filter(Boolean));
    } catch (err) {
      const current = err.body?.current_version;
      const version = current ? h('p', {class: 'hint'}, `当前版本 ${current}`) : null;
      if (err.body?.configured === false) {
        // A build without a release address: a fact about this copy, not a fault.
        result.replaceChildren(
          h('p', {class: 'hint update-verdict', dataset: {state: 'unconfigured'}}, err.message), version);
        return;
      }
      const detail = err.body?.detail;
      result.replaceChildren(h('p', {class: 'danger-text'}, err.message),
        detail ? h('details', {class: 'update-detail hint'}, h('summary', {}, '详情'), h('code', {}, detail)) : null,
        version);
    }
  }));
  return h('section', {class: 'card', id: 'update-card'},
    h('h2', {}, '检查更新'),
    h('p', {class: 'hint'}, '查询是否有新发布的版本；只显示版本信息和下载地址，不会自动下载或安装。'),
    h('div', {class: 'row'}, button),
    result);
}
