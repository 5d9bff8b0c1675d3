// 同步: online sync through a git repository on Gitee or GitHub. Checking fetches the repository
// and counts the events other installations pushed; those can be taken into the ledger as remote
// records (for information, the stock is not changed). Local ledger records are chosen and
// submitted as events. The settings of the sync stay on the settings page.

import {api} from '../api.js';
import {confirm_dialog} from '../dialog.js';
import {failure_card, h, loading_note, toast, with_busy} from '../ui.js';

const PROVIDERS = {git: 'GitHub', gitee: 'Gitee'};
const OPERATIONS = {restock: '录入', withdraw: '取出', adjust: '调整'};
const SYNC_WORDS = {pending: '待提交', submitted: '已提交'};

// "2026-03-05T14:07:09+08:00" -> "2026-03-05 14:07:09"
function short_time(text) {
  const value = String(text ?? '');
  const match = value.match(/^(\d{4}-\d{2}-\d{2})T(\d{2}:\d{2}:\d{2})/);
  return match ? `${match[1]} ${match[2]}` : value || '—';
}

function signed(value) {
  const n = Number(value);
  if (!Number.isFinite(n) || n === 0) return h('span', {class: 'delta zero'}, '0');
  return h('span', {class: `delta ${n > 0 ? 'up' : 'down'}`}, n > 0 ? `+${n}` : String(n));
}

function action_badge(action) {
  const kind = {取出: 'out', 录入: 'in', 调整: 'adjust'}[action] || '';
  return h('span', {class: `action-badge ${kind}`}, action || '—');
}

// The item lines of an event of either version, as "part: delta".
function event_lines(event) {
  const items = Array.isArray(event.items) && event.items.length ? event.items : [event];
  return items.map((item) => {
    const name = [item.subcat, item.name].filter((x) => x).join(' · ') || item.part_id || '—';
    return h('li', {}, `${name} `, signed(item.delta));
  });
}

// Event files the read left out (the answer's `bad_count` and first few `bad_events`), or null.
function bad_note(answer) {
  const count = Number(answer?.bad_count) || 0;
  if (!count) return null;
  const named = Array.isArray(answer.bad_events) ? answer.bad_events : [];
  return h('div', {class: 'sync-bad', role: 'note'},
    h('p', {}, `跳过了 ${count} 个无法使用的事件文件（其余事件照常导入）` + (count > named.length ? '，前几个是：' : '：')),
    h('ul', {}, named.map((b) => h('li', {}, h('code', {}, String(b.path ?? '')), ` — ${b.reason ?? ''}`))));
}

export async function mount(root) {
  const page = new SyncPage();
  root.append(page.summary, page.events, page.records);
  await page.load();
  return null;
}

class SyncPage {
  constructor() {
    const el = (this.el = {});
    el.facts = h('dl', {class: 'sync-facts'});
    el.notice = h('p', {class: 'hint', hidden: true});
    el.check = h('button', {type: 'button', class: 'btn primary', id: 'sync-check'}, '检查更新');
    el.check.addEventListener('click', () => this.check());
    el.rebuild = h('button', {type: 'button', class: 'btn', id: 'sync-rebuild'}, '重建本地副本');
    el.rebuild.addEventListener('click', () => this.rebuild());
    el.progress = h('span', {class: 'sync-progress', hidden: true}, h('span', {class: 'spinner'}), '');
    el.result = h('p', {class: 'sync-result', role: 'status', hidden: true});
    el.bad = h('div', {class: 'sync-bad-wrap', hidden: true});
    el.error = h('div', {class: 'sync-error', role: 'alert', hidden: true});
    this.summary = h('section', {class: 'card', id: 'sync-summary'},
      h('div', {class: 'card-head'}, h('h2', {}, '线上同步')),
      h('p', {class: 'hint'},
        '通过 Gitee 或 GitHub 上的 Git 仓库与其他电脑交换出入库记录。仓库地址、本地目录和用户名在',
        h('a', {href: '#/settings'}, '设置'), '中填写。'),
      el.facts, el.notice,
      h('div', {class: 'sync-bar'}, el.check, el.rebuild, el.progress),
      el.result, el.bad, el.error);

    el.event_count = h('span', {class: 'badge'});
    el.import = h('button', {type: 'button', class: 'btn primary', id: 'sync-import', disabled: true}, '导入到账本');
    el.import.addEventListener('click', () => this.take_in());
    el.event_list = h('div', {}, h('p', {class: 'hist-empty'}, '点击“检查更新”后显示其他电脑提交的未读事件'));
    this.events = h('section', {class: 'card', id: 'sync-events'},
      h('div', {class: 'card-head'}, h('h2', {}, '未读的线上事件', el.event_count), el.import),
      h('p', {class: 'hint'}, '导入后，这些事件作为“线上记录”进入出入账本，只作记录，不改变库存。'),
      el.event_list);

    el.record_count = h('span', {class: 'badge'});
    el.show_submitted = h('input', {type: 'checkbox', id: 'sync-show-submitted'});
    el.show_submitted.addEventListener('change', () => this.render_records());
    el.submit = h('button', {type: 'button', class: 'btn primary', id: 'sync-submit', disabled: true}, '提交');
    el.submit.addEventListener('click', () => this.submit());
    el.record_list = h('div', {}, loading_note());
    this.records = h('section', {class: 'card', id: 'sync-records'},
      h('div', {class: 'card-head'}, h('h2', {}, '本机待提交的账本记录', el.record_count),
        h('label', {class: 'check'}, el.show_submitted, '显示已提交的记录'), el.submit),
      h('p', {class: 'hint'}, '勾选要提交的记录。已提交的记录可以再次提交，每次提交都会生成新的事件。'),
      el.record_list);

    this.selected = new Set();
    this.pending = null;
  }

  async load() {
    try {
      this.pending = await api.get('/api/sync/pending');
    } catch (err) {
      this.el.record_list.replaceChildren(failure_card('无法读取账本记录', err, () => this.load(), {inline: true}));
      return;
    }
    const records = this.pending.records || [];
    this.selected = new Set(records.filter((r) => r.sync_status !== 'submitted').map((r) => r.record_id));
    this.render_summary();
    this.render_records();
  }

  usable() {
    return Boolean(this.pending?.enabled) && !this.pending?.config_error;
  }

  render_summary() {
    const p = this.pending;
    const el = this.el;
    el.facts.replaceChildren(
      h('dt', {}, '平台'), h('dd', {}, PROVIDERS[p.provider] || p.provider || '—'),
      h('dt', {}, '远端地址'), h('dd', {}, h('code', {id: 'sync-remote'}, p.remote_url || '未填写')),
      h('dt', {}, '状态'), h('dd', {}, p.enabled ? '已启用' : '未启用'));
    const notice = p.config_error || (!p.enabled ? '线上同步尚未启用，请先在设置中启用。' : '');
    el.notice.textContent = notice;
    el.notice.hidden = !notice;
    el.check.disabled = !this.usable();
    el.rebuild.disabled = !this.usable();
  }

  show_bad(answer) {
    const note = bad_note(answer);
    this.el.bad.replaceChildren(...(note ? [note] : []));
    this.el.bad.hidden = !note;
  }

  visible_records() {
    const records = this.pending?.records || [];
    return this.el.show_submitted.checked ? records : records.filter((r) => r.sync_status !== 'submitted');
  }

  render_records() {
    const el = this.el;
    const records = this.visible_records();
    el.record_count.textContent = String(records.length);
    el.submit.disabled = !this.usable() || !records.some((r) => this.selected.has(r.record_id));
    if (!records.length) {
      el.record_list.replaceChildren(h('p', {class: 'hist-empty'}, '没有待提交的本机账本记录'));
      return;
    }
    const all = h('input', {type: 'checkbox', 'aria-label': '全选',
      checked: records.every((r) => this.selected.has(r.record_id))});
    all.addEventListener('change', () => {
      for (const r of records) {
        if (all.checked) this.selected.add(r.record_id);
        else this.selected.delete(r.record_id);
      }
      this.render_records();
    });
    const rows = records.map((r) => {
      const box = h('input', {type: 'checkbox', 'aria-label': `选择 ${r.record_id}`,
        checked: this.selected.has(r.record_id)});
      box.addEventListener('change', () => {
        if (box.checked) this.selected.add(r.record_id);
        else this.selected.delete(r.record_id);
        this.render_records();
      });
      const details = Array.isArray(r.details) ? r.details : [];
      return h('tr', {class: r.sync_status === 'submitted' ? 'submitted' : '', dataset: {recordId: r.record_id}},
        h('td', {class: 'sync-select'}, box),
        h('td', {class: 'nowrap'}, short_time(r.time)),
        h('td', {}, action_badge(r.action)),
        h('td', {class: 'wrap'}, r.reason || '—'),
        h('td', {class: 'num'}, `${details.length} 条`),
        h('td', {class: 'num'}, signed(r.total_delta)),
        h('td', {class: 'nowrap'}, SYNC_WORDS[r.sync_status] || '待提交'));
    });
    el.record_list.replaceChildren(h('div', {class: 'table-wrap'}, h('table', {class: 'hist-table'},
      h('thead', {}, h('tr', {},
        h('th', {class: 'sync-select'}, all), h('th', {}, '时间'), h('th', {}, '类型'), h('th', {}, '原因'),
        h('th', {class: 'num'}, '明细'), h('th', {class: 'num'}, '合计'), h('th', {}, '同步'))),
      h('tbody', {}, rows))));
  }

  // Runs a git request with the progress note and shows its failure in the card as well.
  async git_step(button, note, fn) {
    const el = this.el;
    el.error.hidden = true;
    el.progress.lastChild.textContent = note;
    el.progress.hidden = false;
    try {
      return await with_busy(button, fn);
    } catch (err) {
      if (err?.name !== 'ApiError') throw err;
      // git's own words (English, technical) stay folded under the Chinese message.
      const detail = typeof err.body?.detail === 'string' ? err.body.detail.trim() : '';
      el.error.replaceChildren(h('p', {class: 'sync-error-message'}, err.message),
        ...(detail ? [h('details', {class: 'sync-detail'}, h('summary', {}, '详情'), h('pre', {}, detail))] : []));
      el.error.hidden = false;
      return null;
    } finally {
      el.progress.hidden = true;
    }
  }

  async check() {
    const el = this.el;
    const answer = await this.git_step(el.check, '正在与远端仓库同步…', async () => {
      const update = await api.post('/api/git-sync/check', {});
      const unread = await api.post('/api/git-sync/events', {mark_read: false});
      return {update, unread};
    });
    if (!answer) return;
    const {update, unread} = answer;
    el.result.textContent = `${update.message}，未读事件 ${update.event_count ?? 0} 条` +
      (update.events_error ? `（${update.events_error}）` : '');
    el.result.hidden = false;
    this.show_bad(unread);
    this.render_events(unread.events || []);
  }

  async rebuild() {
    const sure = await confirm_dialog({
      title: '重建本地副本',
      message: '删除本机的本地同步副本并从远端仓库重新克隆。已导入的事件和账本记录不受影响；' +
        '尚未推送成功的事件会在下次提交时重新生成。继续吗？',
      confirm: '重建', danger: true,
    });
    if (!sure) return;
    const answer = await this.git_step(this.el.rebuild, '正在重新克隆远端仓库…',
      () => api.post('/api/git-sync/rebuild', {}));
    if (!answer) return;
    this.el.result.textContent = answer.message;
    this.el.result.hidden = false;
    toast(answer.message, 'success');
  }

  render_events(events) {
    const el = this.el;
    el.event_count.textContent = String(events.length);
    el.import.disabled = !events.length;
    if (!events.length) {
      el.event_list.replaceChildren(h('p', {class: 'hist-empty'}, '没有新的未读事件'));
      return;
    }
    el.event_list.replaceChildren(h('div', {class: 'table-wrap'}, h('table', {class: 'hist-table'},
      h('thead', {}, h('tr', {},
        h('th', {}, '时间'), h('th', {}, '类型'), h('th', {}, '提交人'), h('th', {}, '原因'), h('th', {}, '明细'))),
      h('tbody', {}, events.map((e) => h('tr', {dataset: {eventId: String(e.event_id ?? '')}},
        h('td', {class: 'nowrap'}, short_time(e.created_at)),
        h('td', {}, action_badge(OPERATIONS[e.operation] || '调整')),
        h('td', {}, e.username || '线上'),
        h('td', {class: 'wrap'}, e.reason || '—'),
        h('td', {class: 'wrap'}, h('ul', {class: 'sync-items'}, event_lines(e)))))))));
  }

  async take_in() {
    const answer = await this.git_step(this.el.import, '正在导入线上事件…',
      () => api.post('/api/git-sync/events', {mark_read: true}));
    if (!answer) return;
    toast(`已导入 ${answer.ledger_applied ?? 0} 条线上事件到出入账本`, 'success');
    this.show_bad(answer);
    this.render_events([]);
  }

  async submit() {
    const ids = this.visible_records().map((r) => r.record_id).filter((id) => this.selected.has(id));
    if (!ids.length) return;
    const again = this.visible_records().filter((r) => this.selected.has(r.record_id) && r.sync_status === 'submitted');
    const sure = await confirm_dialog({
      title: '提交到远端仓库',
      message: `将把 ${ids.length} 条本机账本记录作为事件推送到远端仓库，其他电脑点击“检查更新”后可以导入。` +
        (again.length ? `其中 ${again.length} 条已提交过，再次提交不会让其他电脑重复导入。` : ''),
      confirm: `提交 ${ids.length} 条`,
    });
    if (!sure) return;
    const answer = await this.git_step(this.el.submit, `正在提交 ${ids.length} 条记录…`,
      () => api.post('/api/sync/submit', {record_ids: ids}));
    if (!answer) return;
    this.el.result.textContent = answer.message;
    this.el.result.hidden = false;
    toast(answer.message, 'success');
    await this.load();
  }
}
