// 历史: the undo list (whole operations written back from their snapshots), the ledger with its
// filters, single-line undo and restore of withdraw/restock records, and clearing the ledger.

import {api, with_query} from '../api.js';
import {confirm_dialog} from '../dialog.js';
import {plain_count} from '../quantity.js';
import {row_window} from '../shared/row_window.js';
import {failure_card, h, loading_note, toast, with_busy} from '../ui.js';

// The ledger undo accepts only records of these actions that carry a snapshot id, and no remote ones.
const UNDOABLE_ACTIONS = new Set(['录入', '取出', '调整']);

const ACTION_FILTERS = [
  {value: '', label: '全部类型'},
  {value: '取出', label: '取出'},
  {value: '录入', label: '录入'},
  {value: '调整', label: '调整'},
  {value: '已撤回', label: '已撤回'},
  {value: '取消撤回', label: '取消撤回'},
];

const SYNC_WORDS = {pending: '待同步', submitted: '已提交', remote: '线上记录'};

// The ledger answers at most this many records; a full page means there may be more.
const LEDGER_LIMIT = 500;

// Records per page of the ledger view; more are fetched as the list is scrolled to its end.
const LEDGER_PAGE = 100;

const UNCAT_KEY = '__unclassified__';

function subcat_label(subcat) {
  return subcat === UNCAT_KEY ? '未分类' : String(subcat ?? '');
}

// "2026-03-05T14:07:09+08:00" -> "2026-03-05 14:07:09"
function ledger_time(text) {
  const value = String(text ?? '');
  const match = value.match(/^(\d{4}-\d{2}-\d{2})T(\d{2}:\d{2}:\d{2})/);
  return match ? `${match[1]} ${match[2]}` : value;
}

function quantity(value) {
  return value === null || value === undefined || value === '' ? '—' : plain_count(value);
}

function signed(value) {
  const n = Number(value);
  if (!Number.isFinite(n) || n === 0) return h('span', {class: 'delta zero'}, '0');
  return h('span', {class: `delta ${n > 0 ? 'up' : 'down'}`}, n > 0 ? `+${plain_count(n)}` : plain_count(n));
}

function line_status(detail) {
  return detail?.status ? String(detail.status) : '正常';
}

function status_badge(text) {
  const kind = {正常: 'ok', 已撤回: 'undone', 部分撤回: 'partial', 取消撤回: 'ok'}[text] || '';
  return h('span', {class: `badge status-badge ${kind}`}, text);
}

function action_badge(action) {
  const kind = {取出: 'out', 录入: 'in', 调整: 'adjust', 已撤回: 'undo', 取消撤回: 'undo'}[action] || '';
  return h('span', {class: `action-badge ${kind}`}, action || '—');
}

// The item in its table as it stands now (rows move, so it is found by name).
function item_link(detail) {
  const name = detail.name === null || detail.name === undefined ? '' : String(detail.name);
  const subcat = String(detail.subcat ?? '');
  if (!name) return '—';
  if (!subcat || subcat === UNCAT_KEY || subcat === '未分类') return name;
  return h('a', {href: `#/categories?${new URLSearchParams({sub: subcat, find: name})}`, title: '在子分类中查看'}, name);
}

// A withdraw, restock or edit with a snapshot, taken on this installation.
function undoable_kind(record) {
  return UNDOABLE_ACTIONS.has(record.action) && Boolean(record.undo_id) && record.origin !== 'remote';
}

// The service marks the records its line undo can still find; it looks only through the newest
// records, so an older one of an undoable kind is shown without buttons.
function is_undoable(record) {
  return undoable_kind(record) && record.undoable === true;
}

function day_text(date) {
  const pad = (n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

function days_ago(n) {
  const date = new Date();
  date.setDate(date.getDate() - n);
  return day_text(date);
}

export async function mount(root) {
  const ledger = new LedgerView();
  // a whole undo of a withdraw or restock also marks its ledger lines
  const undo = new UndoList(() => ledger.load());
  root.append(ledger.element, undo.element);
  await Promise.all([undo.load(), ledger.load()]);
  return () => ledger.stop_windows();
}

// ---- undo list ----

class UndoList {
  constructor(after_undo = async () => {}) {
    this.after_undo = after_undo;
    this.count = h('span', {class: 'badge'});
    this.body = h('div', {class: 'hist-body'}, loading_note());
    const refresh = h('button', {type: 'button', class: 'btn small', title: '重新读取撤回列表'}, '刷新');
    refresh.addEventListener('click', () => with_busy(refresh, () => this.load()));
    this.element = h('section', {class: 'card', id: 'hist-undo'},
      h('div', {class: 'card-head'}, h('h2', {}, '可撤回的操作', this.count), refresh),
      h('p', {class: 'hint'},
        '撤回会把该操作改动过的行恢复为操作之前的内容，之后又被改动过的行会先征得同意。取出和录入的撤回会在出入账本中同时标记。'),
      this.body);
  }

  async load() {
    let answer;
    try {
      answer = await api.get('/api/undo');
    } catch (err) {
      this.count.textContent = '';
      this.body.replaceChildren(failure_card('无法读取撤回列表', err, () => this.load(), {inline: true}));
      return;
    }
    const items = Array.isArray(answer?.items) ? answer.items : [];
    this.items = items;
    this.count.textContent = String(items.length);
    if (!items.length) {
      this.body.replaceChildren(h('p', {class: 'hist-empty'}, '暂无可撤回的操作'));
      return;
    }
    this.body.replaceChildren(h('div', {class: 'table-wrap'}, h('table', {class: 'hist-table undo-table'},
      h('thead', {}, h('tr', {},
        h('th', {}, '时间'), h('th', {}, '操作'), h('th', {}, '涉及子分类'),
        h('th', {class: 'num'}, '数量'), h('th', {}, ''))),
      h('tbody', {}, items.map((item) => this.row(item))))));
  }

  row(item) {
    const button = h('button', {type: 'button', class: 'btn small danger'}, '撤回');
    button.addEventListener('click', () => this.apply(item, button));
    // snapshot workbooks count rows; entries of the old log count subcategories
    const size = item.undo_id ? `${item.n} 行` : `${item.n} 个子分类`;
    return h('tr', {dataset: {time: item.time || '', undoId: item.undo_id || ''}},
      h('td', {class: 'nowrap'}, item.time || '—'),
      h('td', {}, action_badge(item.action)),
      h('td', {class: 'wrap'}, item.subcat || '—'),
      h('td', {class: 'num nowrap'}, size),
      h('td', {class: 'actions'}, button));
  }

  async apply(item, button) {
    if (!item.time) {
      toast('该操作缺少时间，无法撤回', 'error');
      return;
    }
    // The service finds the operation by its time, to the second; say so when that is ambiguous.
    const same_time = (this.items || []).filter((other) => other !== item && other.time === item.time);
    const ok = await confirm_dialog({
      title: '撤回整个操作',
      message: [
        `将撤回 ${item.time} 的「${item.action || '操作'}」。`,
        item.undo_id
          ? `「${item.subcat || '—'}」中被该操作改动或新增的 ${item.n} 行会恢复为操作之前的样子（新增的行被移除）；` +
            '其他行不受影响。之后又被改动过的行不会被覆盖，撤回后会列出它们。'
          : `「${item.subcat || '—'}」（${item.n} 个子分类）会整表恢复为操作之前的内容，之后的修改将被覆盖。`,
        '取出和录入的撤回会同时在出入账本中把相应明细标为已撤回。',
        same_time.length
          ? `注意：同一秒内还有 ${same_time.length} 个操作（${same_time.map((o) => `「${o.action || '操作'}」`).join('、')}），` +
            '撤回按时间查找操作，实际撤回的可能是其中另一个。'
          : null,
      ].filter(Boolean),
      confirm: '撤回',
      danger: true,
    });
    if (!ok) return;
    const post = (overwrite) => with_busy(button, async () => {
      try {
        // undo_id names the snapshot exactly, for a service that accepts it
        return await api.post('/api/undo',
          {time: item.time, undo_id: item.undo_id || undefined, overwrite: overwrite || undefined});
      } catch {
        return null; // the client has shown the message
      }
    });
    let result = await post(false);
    if (!result) return;
    this.report(item, result);
    const conflicts = Array.isArray(result.conflicts) ? result.conflicts : [];
    if (conflicts.length && item.undo_id) {
      const again = await confirm_dialog({
        title: '覆盖之后的修改？',
        message: [
          `以下 ${conflicts.length} 行在「${item.action || '操作'}」之后又被改动过，撤回时没有动它们：`,
          ...conflicts.map((c) => `「${c.name || '(未命名)'}」：${subcat_label(c.subcat)} 第 ${Number(c.row) + 1} 行，${c.reason}`),
          '覆盖后，这些行恢复为该操作之前的内容，之后对它们的修改将丢失。',
        ],
        confirm: '覆盖这些行',
        danger: true,
      });
      if (again) {
        result = await post(true);
        if (result) this.report(item, result);
      }
    }
    await Promise.all([this.load(), this.after_undo()]);
  }

  report(item, result) {
    const what = result?.action || item.action || '操作';
    if (result?.status === '无改动') {
      toast(`「${what}」${result.message ? `：${result.message}` : '没有需要撤回的改动'}`, 'info');
      return;
    }
    const restored = (Array.isArray(result?.restored) ? result.restored : []).map((r) =>
      typeof r === 'string' ? subcat_label(r) : `${subcat_label(r.subcat)}（${(r.rows || []).length} 行）`);
    for (const r of Array.isArray(result?.removed) ? result.removed : []) {
      restored.push(`${subcat_label(r.subcat)}（移除新增的 ${(r.rows || []).length} 行）`);
    }
    if (restored.length) {
      toast(`已撤回「${what}」：${restored.join('、')}`, 'success');
    } else if (!result?.conflicts?.length) {
      toast(`已撤回「${what}」`, 'success');
    }
    if (result?.message) toast(result.message, result?.conflicts?.length ? 'error' : 'info');
  }
}

// ---- ledger ----

class LedgerView {
  constructor() {
    this.expanded = new Set();
    this.windows = new Set(); // the line lists of the open records
    this.el = {};
    const el = this.el;
    el.start = h('input', {type: 'date', id: 'ledger-start', 'aria-label': '起始日期'});
    el.end = h('input', {type: 'date', id: 'ledger-end', 'aria-label': '结束日期'});
    el.action = h('select', {id: 'ledger-action', 'aria-label': '记录类型'},
      ACTION_FILTERS.map((a) => h('option', {value: a.value}, a.label)));
    el.query = h('button', {type: 'submit', class: 'btn primary'}, '查询');
    el.clear = h('button', {type: 'button', class: 'btn small danger', id: 'ledger-clear'}, '清空账本');
    el.clear.addEventListener('click', () => this.clear());
    el.problem = h('p', {class: 'hist-problem', role: 'alert', hidden: true});
    el.count = h('span', {class: 'badge'});
    el.list = h('div', {class: 'ledger-list'}, loading_note());

    const ranges = [
      {label: '今天', start: () => days_ago(0)},
      {label: '近 7 天', start: () => days_ago(6)},
      {label: '近 30 天', start: () => days_ago(29)},
      {label: '全部', start: () => ''},
    ].map((r) => h('button', {type: 'button', class: 'chip', onclick: () => {
      el.start.value = r.start();
      el.end.value = r.start() ? days_ago(0) : '';
      this.load();
    }}, r.label));

    const form = h('form', {class: 'ledger-filters', onsubmit: (event) => {
      event.preventDefault();
      with_busy(el.query, () => this.load());
    }},
      h('label', {class: 'filter-field'}, h('span', {}, '从'), el.start),
      h('label', {class: 'filter-field'}, h('span', {}, '到'), el.end),
      h('label', {class: 'filter-field'}, h('span', {}, '类型'), el.action),
      el.query,
      h('div', {class: 'chips'}, ranges));

    this.element = h('section', {class: 'card', id: 'hist-ledger'},
      h('div', {class: 'card-head'}, h('h2', {}, '出入账本', el.count), el.clear),
      h('p', {class: 'hint'},
        '每次取出、录入和调整都记为一条账本记录。取出和录入记录的明细可以逐条撤回，撤回后还可以恢复。'),
      form, el.problem, el.list);
  }

  stop_windows() {
    for (const lines of this.windows) lines.destroy();
    this.windows.clear();
  }

  filters() {
    return {start: this.el.start.value, end: this.el.end.value, action: this.el.action.value};
  }

  async load() {
    const el = this.el;
    const {start, end, action} = this.filters();
    if (start && end && start > end) {
      el.problem.textContent = '起始日期不能晚于结束日期';
      el.problem.hidden = false;
      return;
    }
    el.problem.hidden = true;
    this.stop_windows();
    const generation = (this.generation = (this.generation || 0) + 1);
    let answer;
    try {
      answer = await api.get(with_query('/api/ledger', {start, end, action, limit: LEDGER_PAGE}));
    } catch (err) {
      el.count.textContent = '';
      el.list.replaceChildren(failure_card('无法读取出入账本', err, () => this.load(), {inline: true}));
      return;
    }
    if (generation !== this.generation) return; // a newer query has started
    const records = Array.isArray(answer?.records) ? answer.records : [];
    this.shown = records.length;
    this.next = answer?.next || '';
    this.query = {start, end, action};
    if (!records.length) {
      el.count.textContent = '0';
      const filtered = start || end || action;
      el.list.replaceChildren(h('p', {class: 'hist-empty'}, filtered ? '没有符合条件的账本记录' : '账本中还没有记录'));
      return;
    }
    el.list.replaceChildren(...records.map((record) => this.record(record)), this.more_row());
    this.show_count();
  }

  show_count() {
    this.el.count.textContent = this.next ? `${this.shown}+` : String(this.shown);
  }

  // The end of the list: fetches the next page when it scrolls into view (or on a click).
  more_row() {
    const button = h('button', {type: 'button', class: 'btn small', id: 'ledger-more'}, '加载更多');
    const row = h('div', {class: 'ledger-more', hidden: !this.next}, button);
    button.addEventListener('click', () => this.more(row, button));
    this.observer?.disconnect();
    if (this.next && 'IntersectionObserver' in window) {
      this.observer = new IntersectionObserver((entries) => {
        if (entries.some((e) => e.isIntersecting)) this.more(row, button);
      }, {rootMargin: '200px'});
      this.observer.observe(row);
    }
    return row;
  }

  async more(row, button) {
    if (this.loading_more || !this.next) return;
    this.loading_more = true;
    const generation = this.generation;
    try {
      await with_busy(button, async () => {
        let answer;
        try {
          answer = await api.get(with_query('/api/ledger', {...this.query, limit: LEDGER_PAGE, before: this.next}));
        } catch {
          return; // the client has shown the message; the button stays for another try
        }
        if (generation !== this.generation) return;
        const records = Array.isArray(answer?.records) ? answer.records : [];
        this.next = answer?.next || '';
        this.shown += records.length;
        row.before(...records.map((record) => this.record(record)));
        row.hidden = !this.next;
        if (!this.next) this.observer?.disconnect();
        this.show_count();
      });
    } finally {
      this.loading_more = false;
    }
  }

  record(record) {
    const details = Array.isArray(record.details) ? record.details : [];
    const id = String(record.record_id || '');
    const open = this.expanded.has(id);
    const body = h('div', {class: 'ledger-body', hidden: !open});
    const head = h('button', {type: 'button', class: 'ledger-head', 'aria-expanded': String(open)},
      h('span', {class: 'ledger-time'}, ledger_time(record.time)),
      action_badge(record.action),
      h('span', {class: 'ledger-reason'}, record.reason || ''),
      h('span', {class: 'ledger-lines'}, `${details.length} 条明细`),
      signed(record.total_delta),
      record.status ? status_badge(record.status) : h('span', {class: 'status-slot'}),
      record.origin === 'remote' ? h('span', {class: 'badge'}, `线上 · ${record.operator || '线上'}`) : null,
      h('span', {class: 'chevron', 'aria-hidden': 'true'}));
    const element = h('article', {class: 'ledger-record', dataset: {recordId: id, action: record.action || ''}},
      head, body);
    const fill = () => body.replaceChildren(...this.record_body(record, details));
    if (open) fill();
    head.addEventListener('click', () => {
      const now_open = body.hidden;
      body.hidden = !now_open;
      head.setAttribute('aria-expanded', String(now_open));
      if (now_open) {
        this.expanded.add(id);
        fill();
      } else {
        this.expanded.delete(id);
      }
    });
    return element;
  }

  record_body(record, details) {
    const undoable = is_undoable(record);
    const meta = h('dl', {class: 'ledger-meta'},
      h('dt', {}, '记录编号'), h('dd', {}, h('code', {}, record.record_id || '—')),
      record.undo_id ? [h('dt', {}, '撤回编号'), h('dd', {}, h('code', {}, record.undo_id))] : null,
      h('dt', {}, '来源'), h('dd', {}, record.source || '—'),
      record.operator ? [h('dt', {}, '操作人'), h('dd', {}, record.operator)] : null,
      h('dt', {}, '同步'), h('dd', {}, SYNC_WORDS[record.sync_status] || record.sync_status || '—'));

    const undo_id = record.undo_id;
    const line = (index) => {
      const detail = details[index];
      const status = line_status(detail);
      let action = null;
      if (undoable && status === '正常') {
        action = h('button', {type: 'button', class: 'btn small'}, '撤回');
        action.addEventListener('click', () => this.change(action, 'undo', undo_id, [{detail_index: index}]));
      } else if (undoable && status === '已撤回') {
        action = h('button', {type: 'button', class: 'btn small'}, '恢复');
        action.addEventListener('click', () => this.change(action, 'restore', undo_id, [{detail_index: index}]));
      }
      const row = Number.isInteger(detail.row) ? String(detail.row + 1) : '—';
      return h('tr', {dataset: {index: String(index), status}},
        h('td', {class: 'wrap'}, subcat_label(detail.subcat)),
        h('td', {class: 'num'}, row),
        h('td', {class: 'wrap'}, item_link(detail)),
        h('td', {class: 'num'}, signed(detail.delta)),
        h('td', {class: 'num'}, quantity(detail.quantity_before)),
        h('td', {class: 'num'}, quantity(detail.quantity_after)),
        h('td', {}, status_badge(status),
          detail.note && detail.note !== status ? h('span', {class: 'line-note'}, detail.note) : null),
        h('td', {class: 'actions'}, action));
    };

    // An import of a long list makes one record of thousands of lines: they are built as they
    // come into view.
    const tbody = h('tbody', {}, details.length ? null
      : h('tr', {}, h('td', {colspan: 8, class: 'hist-empty'}, '没有明细')));
    const table = h('div', {class: 'table-wrap'}, h('table', {class: 'hist-table ledger-lines-table'},
      h('thead', {}, h('tr', {},
        h('th', {}, '子分类'), h('th', {class: 'num'}, '行号'), h('th', {}, '名称/型号'),
        h('th', {class: 'num'}, '变化'), h('th', {class: 'num'}, '之前'), h('th', {class: 'num'}, '之后'),
        h('th', {}, '状态'), h('th', {}, ''))),
      tbody));
    if (details.length) {
      const built = new Map();
      const lines = row_window({
        body: tbody,
        count: () => details.length,
        row: (index) => {
          if (!built.has(index)) built.set(index, line(index));
          return built.get(index);
        },
        release: (tr) => built.delete(Number(tr.dataset.index)),
      });
      lines.update();
      this.windows.add(lines);
      requestAnimationFrame(() => lines.update()); // once the body is in the document
    }

    const parts = [meta, table];
    if (undoable) {
      const open_lines = details.filter((d) => line_status(d) === '正常').length;
      const undone_lines = details.filter((d) => line_status(d) === '已撤回').length;
      const bar = h('div', {class: 'ledger-actions'});
      if (open_lines > 1) {
        const all = h('button', {type: 'button', class: 'btn small'}, `全部撤回（${open_lines} 条）`);
        all.addEventListener('click', () => this.change(all, 'undo', undo_id, null));
        bar.append(all);
      }
      if (undone_lines > 1) {
        const all = h('button', {type: 'button', class: 'btn small'}, `全部恢复（${undone_lines} 条）`);
        all.addEventListener('click', () => this.change(all, 'restore', undo_id, null));
        bar.append(all);
      }
      if (bar.childElementCount) parts.push(bar);
    } else if (undoable_kind(record)) {
      parts.push(h('p', {class: 'hint ledger-out-of-reach'},
        `只有最近 ${LEDGER_LIMIT} 条账本记录可以逐条撤回或恢复，这条记录已超出范围。`));
    } else if (record.action === '已撤回' || record.action === '取消撤回') {
      parts.push(h('p', {class: 'hint'}, '这是撤回或恢复操作本身的记录，其中的行号是改动发生的位置。'));
    }
    return parts;
  }

  // mode "undo" puts a line's quantity change back; "restore" applies it again.
  async change(button, mode, undo_id, items) {
    await with_busy(button, async () => {
      const body = items ? {undo_id, items} : {undo_id};
      let result;
      try {
        result = await api.post(mode === 'undo' ? '/api/ledger/undo' : '/api/ledger/restore', body);
      } catch {
        return; // the client has shown the system's message
      }
      const lines = Array.isArray(result?.restored) ? result.restored : [];
      const word = mode === 'undo' ? '已撤回' : '已恢复';
      const text = lines.length === 1
        ? `${word}「${lines[0].name || '—'}」：数量 ${quantity(lines[0].quantity_before)} → ${quantity(lines[0].quantity_after)}`
        : `${word} ${lines.length} 条明细`;
      toast(text, 'success');
      if (result?.record_id) this.expanded.add(String(result.record_id));
      await this.load();
    });
  }

  async clear() {
    const button = this.el.clear;
    if (button.disabled) return;
    // the spinner runs while counting and clearing, not while the question is open
    const count = await with_busy(button, async () => {
      try {
        const all = await api.get('/api/ledger', {quiet: true});
        return Array.isArray(all?.records) ? all.records.length : null;
      } catch {
        return null; // the count only words the question; the clear reports any failure
      }
    });
    const amount = count === null ? '全部' : count >= LEDGER_LIMIT ? `至少 ${count} 条` : `全部 ${count} 条`;
    const ok = await confirm_dialog({
      title: '清空出入账本',
      message: [
        `将删除出入账本中的${amount}记录（ledger.jsonl）。`,
        '清空后，已有的取出和录入记录不能再逐条撤回或恢复；主页操作摘要、撤回列表和库存表不受影响。',
        '此操作无法撤销。',
      ],
      confirm: '清空账本',
      danger: true,
    });
    if (!ok) return;
    await with_busy(button, async () => {
      let result;
      try {
        result = await api.post('/api/ledger/clear', {});
      } catch {
        return; // the client has shown the system's message
      }
      toast(result?.message || '出入账本已清除', 'success');
      this.expanded.clear();
      await this.load();
    });
  }
}
