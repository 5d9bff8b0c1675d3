// The review of parsed items and their commit, shared by the import and photo pages: each brings
// its own source section (pasted text and files, or photos) and hands what it sends to `parse`;
// the items are then reviewed and edited row by row and written into the stock, and the summary
// links to every table that received items. The rules may name a subcategory the taxonomy does
// not have, and the store refuses such a label only after earlier groups are already written, so
// the review holds the commit back until every such row has a real subcategory or goes to 未分类.

import {api, with_query} from '../api.js';
import {confirm_dialog} from '../dialog.js';
import {failure_card, h, loading_note, toast, with_busy} from '../ui.js';
import {check_quantity, format_count, is_positive_quantity} from '../quantity.js';
import {cell_text, item_columns, table_link, typed_quantity} from './inventory_common.js';
import {dropped_lines_list} from './import_dropped.js';
import {row_window} from './row_window.js';
import {mapping_card, needs_mapping, report_note} from './column_mapping.js';

const UNCAT_LABEL = '未分类';
const PROGRESS_POLL_MS = 500;

// A job id of the page's own, under which the service reports and cancels one AI parse.
function new_job_id() {
  if (globalThis.crypto?.randomUUID) return crypto.randomUUID();
  return `job-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 10)}`;
}

const TEXT_FIELDS = item_columns(['name', 'brand', 'package', 'qty', 'spec'], {
  name: {cls: 'w-name'}, brand: {cls: 'w-brand'}, package: {cls: 'w-pkg'}, qty: {cls: 'w-qty'},
  spec: {cls: 'w-spec'},
});

// Taxonomy as the page needs it: categories in order, and for every label its primary owner.
class Taxonomy {
  constructor(cat_tree) {
    this.cats = Object.entries(cat_tree || {}).map(([key, node]) => ({
      key,
      name: cell_text(node?.name) || key,
      subs: Array.isArray(node?.subs) ? node.subs.map(cell_text) : [],
    }));
    this.by_key = new Map(this.cats.map((c) => [c.key, c]));
    this.owner = new Map();
    for (const c of this.cats) {
      for (const label of c.subs) if (!this.owner.has(label)) this.owner.set(label, c.key);
    }
  }

  knows_label(label) {
    return this.owner.has(label);
  }

  // The option lists every review row shows, built once and copied: a long review builds rows as
  // they scroll into view, and 36 categories' options per row made each frame slow.
  cat_options() {
    this.cat_list ??= h('select', {}, h('option', {value: ''}, UNCAT_LABEL),
      this.cats.map((c) => h('option', {value: c.key}, c.name)));
    return [...this.cat_list.cloneNode(true).children];
  }

  // The one option that shows the category `key` (or 未分类).
  cat_options_of(key) {
    const cat = this.by_key.get(key);
    return key && cat ? h('option', {value: key}, cat.name) : h('option', {value: ''}, UNCAT_LABEL);
  }

  sub_options(key) {
    this.sub_lists ??= new Map();
    if (!this.sub_lists.has(key)) {
      this.sub_lists.set(key, h('select', {}, h('option', {value: ''}, '请选择子分类'),
        (this.by_key.get(key)?.subs || []).map((label) => h('option', {value: label}, label))));
    }
    return [...this.sub_lists.get(key).cloneNode(true).children];
  }
}

// The page frame: a source section (built by `build_source(page)`, or set by a page that extends
// it), the review of parsed items and the commit.
export class IntakePage {
  constructor(root, build_source = null) {
    this.root = root;
    this.gone = false;
    this.taxonomy = null;
    this.review = null; // the ReviewCard while parsed items wait for the commit
    this.committing = false; // no new parse may replace the review while it is being written
    this.parse_seq = 0;
    this.progress = new ProgressView();
    this.after_commit = null;
    this.source = build_source ? build_source(this) : null;
    this.result = h('div', {class: 'imp-result'});
  }

  async start() {
    this.root.append(this.source, this.result);
    await this.load_taxonomy();
  }

  leave() {
    this.gone = true;
    this.set_review(null);
  }

  set_review(review) {
    this.review?.destroy();
    this.review = review;
  }

  // The category choices come with the unclassified list, which carries the whole tree.
  async load_taxonomy() {
    try {
      const answer = await api.get('/api/unclassified', {quiet: true});
      this.taxonomy = new Taxonomy(answer?.cat_tree);
      return true;
    } catch (err) {
      this.result.replaceChildren(
        failure_card('无法读取分类体系', err, () => {
          this.result.replaceChildren(loading_note());
          this.load_taxonomy().then((ok) => ok && this.result.replaceChildren());
        }),
      );
      return false;
    }
  }

  // Runs one AI parse under a fresh job id while the progress bar follows its batches. Cancel
  // stops the request and tells the service to stop sending batches; the parse then answers
  // nothing, so no half-parsed list can reach the review.
  async run_ai(send) {
    const job = new_job_id();
    const controller = new AbortController();
    let stopped = false;
    this.progress.start(async () => {
      stopped = true;
      controller.abort();
      try {
        await api.post('/api/import_cancel', {job}, {quiet: true});
      } catch {
        // the aborted request already keeps nothing
      }
      toast('已取消 AI 解析，没有保留任何结果', 'info');
    });
    const poll = setInterval(async () => {
      try {
        const state = await api.get(with_query('/api/import_progress', {job}), {quiet: true});
        if (!stopped && state.running) this.progress.update(state.done, state.total);
      } catch {
        // the next poll tries again
      }
    }, PROGRESS_POLL_MS);
    try {
      return await send(job, controller.signal);
    } finally {
      clearInterval(poll);
      this.progress.stop();
    }
  }

  async parse(button, send, mapping = null) {
    if (this.committing) {
      toast('正在写入库存，请等写入完成后再解析', 'error');
      return;
    }
    if (this.progress.running) {
      toast('AI 解析进行中，请等它完成或先取消', 'error');
      return;
    }
    if (!this.taxonomy && !(await this.load_taxonomy())) return;
    if (this.review && this.review.count() > 0) {
      const replace = await confirm_dialog({
        title: '替换核对结果',
        message: `还有 ${this.review.count()} 项解析结果尚未写入库存，重新解析会丢弃它们。`,
        confirm: '重新解析',
        danger: true,
      });
      if (!replace) return;
    }
    const seq = ++this.parse_seq;
    this.parse_error.hidden = true;
    await with_busy(button, async () => {
      let answer;
      try {
        answer = await send(mapping);
      } catch (err) {
        if (needs_mapping(err) && !this.gone && seq === this.parse_seq) {
          this.set_review(null);
          this.result.replaceChildren(mapping_card(err.body,
            (roles) => this.parse(button, send, roles),
            () => this.result.replaceChildren()));
          return;
        }
        // the client has shown the service's message; it stays beside the inputs too
        if (err?.name !== 'AbortError' && !this.gone && seq === this.parse_seq) {
          this.parse_error.textContent = `解析失败，没有保留任何结果：${err?.message || err}`;
          this.parse_error.hidden = false;
        }
        return;
      }
      if (this.gone || seq !== this.parse_seq) return;
      const items = Array.isArray(answer?.items) ? answer.items : [];
      const dropped = Number(answer?.dropped_nc) || 0;
      this.set_review(new ReviewCard(items, dropped, this.taxonomy, (button) => this.commit(button),
        () => this.discard(), usage_note(answer?.usage)));
      const report = report_note(answer?.report);
      if (report) this.review.element.append(report);
      this.result.replaceChildren(this.review.element);
      this.review.placed();
      const review = this.review;
      if (Array.isArray(answer?.dropped_lines) && answer.dropped_lines.length) {
        review.body.after(dropped_lines_list(answer.dropped_lines, (item) => review.add_item(item)));
      }
      this.review.element.scrollIntoView({block: 'start', behavior: 'smooth'});
    });
  }

  async discard() {
    if (this.committing) return;
    const ok = !this.review.count() || await confirm_dialog({
      title: '放弃解析结果',
      message: `放弃这 ${this.review.count()} 项尚未写入的解析结果？`,
      confirm: '放弃',
      danger: true,
    });
    if (!ok) return;
    this.set_review(null);
    this.result.replaceChildren();
  }

  async commit(button) {
    const review = this.review;
    const items = review.items();
    this.committing = true;
    await with_busy(button, async () => {
      let answer;
      try {
        answer = await api.post('/api/import_commit', {items});
      } catch {
        return; // the service's message is on screen; the review stays for another try
      } finally {
        this.committing = false;
      }
      if (this.gone) return;
      this.set_review(null);
      this.after_commit?.();
      const written = await written_rows(items);
      if (this.gone) return;
      this.result.replaceChildren(summary_card(answer, items, written, () => {
        this.result.replaceChildren();
        this.text?.focus();
      }));
      toast(`已写入 ${format_count(answer?.total ?? items.length)} 项`, 'success');
    });
    // rows edited while the request ran may need the button held back again
    if (this.review === review) review.refresh();
  }
}

// The tokens an AI parse used, as the service counted them; nothing for a rules parse.
function usage_note(usage) {
  if (!usage || typeof usage !== 'object') return null;
  const n = (key) => format_count(Number(usage[key]) || 0);
  return h('p', {class: 'hint imp-usage', id: 'imp-usage'},
    `本次 AI 解析用量：提示 ${n('prompt')} + 生成 ${n('completion')}，合计 ${n('total')} tokens。`);
}

// The bar under the inputs while an AI parse runs: batches answered out of all, and a cancel button.
class ProgressView {
  constructor() {
    this.fill = h('span', {class: 'imp-progress-fill'});
    this.bar = h('div', {class: 'imp-progress-bar', role: 'progressbar', 'aria-label': 'AI 解析进度',
      'aria-valuemin': '0'}, this.fill);
    this.text = h('span', {class: 'imp-progress-text', id: 'imp-progress-text'});
    this.cancel = h('button', {type: 'button', class: 'btn danger', id: 'imp-cancel'}, '取消');
    this.cancel.addEventListener('click', () => {
      this.cancel.disabled = true;
      this.on_cancel?.();
    });
    this.element = h('div', {class: 'imp-progress', id: 'imp-progress', hidden: true},
      this.bar, this.text, this.cancel);
  }

  start(on_cancel) {
    this.on_cancel = on_cancel;
    this.cancel.disabled = false;
    this.update(0, 0);
    this.element.hidden = false;
  }

  update(done, total) {
    const known = Number(total) > 0;
    const share = known ? Math.min(1, Number(done) / Number(total)) : 0;
    this.element.classList.toggle('is-waiting', !known);
    this.fill.style.width = `${Math.round(share * 100)}%`;
    this.bar.setAttribute('aria-valuemax', String(known ? total : 1));
    this.bar.setAttribute('aria-valuenow', String(known ? done : 0));
    this.text.textContent = known ? `AI 解析中：已完成 第 ${done} / ${total} 批` : 'AI 解析中…';
  }

  stop() {
    this.on_cancel = null;
    this.element.hidden = true;
  }

  get running() {
    return Boolean(this.on_cancel);
  }

  cancel_running() {
    this.on_cancel?.();
  }
}


// Review rows whose selects get their choices once the page is idle (fill_choices), a few at a
// time so that a scroll going on is not held up. WebKit has no idle callbacks: a moment later
// stands in.
const to_fill = new Set();
let fill_asked = false;
const when_idle = window.requestIdleCallback?.bind(window) || ((fn) => setTimeout(fn, 100));

function fill_when_idle(row) {
  to_fill.add(row);
  if (fill_asked) return;
  fill_asked = true;
  when_idle((deadline) => {
    fill_asked = false;
    for (const waiting of to_fill) {
      if (deadline && deadline.timeRemaining() < 3) {
        fill_when_idle(waiting);
        return;
      }
      to_fill.delete(waiting);
      waiting.fill_choices();
    }
  });
}

// The text of a cell as the four-key merge compares it.
const merge_key = (v) => cell_text(v).trim();
// Looser: what a person would call the same part.
const loose_key = (v) => cell_text(v).trim().toLowerCase();
const MERGE_FIELDS = ['name', 'brand', 'package', 'spec'];
const merge_key_of = (item) => MERGE_FIELDS.map((k) => merge_key(item[k])).join('\u0000');
const part_key_of = (item) => `${loose_key(item.name)}\u0000${loose_key(item.package)}`;

// A table's rows as the look-alike check asks them, indexed once: every review row built asks,
// and a table of 10,000 rows scanned per row made each scroll frame slow.
function stock_index(items) {
  const merge_keys = new Set();
  const parts = new Map(); // part key -> index of its first row
  items.forEach((row, index) => {
    merge_keys.add(merge_key_of(row));
    const part = part_key_of(row);
    if (!parts.has(part)) parts.set(part, index);
  });
  return {items, merge_keys, parts};
}

// Rows of each written table that hold the committed items (new rows, or the rows they were
// merged into), by label; a table that cannot be read is left out and linked without rows.
async function written_rows(items) {
  const by_label = new Map();
  for (const item of items) {
    if (!item.cat_key || !item.subcat) continue;
    if (!by_label.has(item.subcat)) by_label.set(item.subcat, []);
    by_label.get(item.subcat).push(item);
  }
  const found = new Map();
  // The unclassified store appends: the committed ones are its last rows.
  const uncat = items.filter((item) => !item.cat_key).length;
  if (uncat) {
    try {
      const {count} = await api.get('/api/unclassified', {quiet: true});
      if (count >= uncat) found.set(UNCAT_LABEL, Array.from({length: uncat}, (_, i) => count - uncat + i));
    } catch {
      // linked to the page as a whole
    }
  }
  await Promise.all([...by_label].map(async ([label, mine]) => {
    try {
      const answer = await api.get(with_query('/api/subcat', {name: label}), {quiet: true});
      const keys = new Set(mine.map(merge_key_of));
      const rows = [];
      answer.items.forEach((row, index) => {
        if (keys.has(merge_key_of(row))) rows.push(index);
      });
      found.set(label, rows);
    } catch {
      // linked to the table as a whole
    }
  }));
  return found;
}

// Where the committed items went: one line per written table with its count, each linking to
// the rows that now hold the items.
function summary_card(answer, items, written, on_again) {
  const result = answer?.result && typeof answer.result === 'object' ? answer.result : {};
  const cat_of = new Map();
  for (const item of items) if (item.cat_key && !cat_of.has(item.subcat)) cat_of.set(item.subcat, item.cat_key);
  const entries = Object.entries(result);
  return h(
    'section',
    {class: 'card imp-summary', id: 'imp-summary'},
    h('h2', {}, '导入完成', h('span', {class: 'badge ok'}, `共 ${format_count(answer?.total ?? items.length)} 项`)),
    h('ul', {class: 'imp-where'},
      entries.map(([label, count]) => {
        const uncat = label === UNCAT_LABEL;
        const rows = written.get(label);
        const href = uncat ? `#/unclassified${rows?.length ? `?rows=${rows.join(',')}` : ''}`
          : table_link({sub: label, cat: cat_of.get(label), rows: rows?.length ? rows : undefined});
        return h('li', {class: uncat ? 'uncat' : null},
          h('a', {href}, label),
          h('span', {class: 'imp-where-count'}, `${format_count(count)} 项`),
          uncat ? h('span', {class: 'hint'}, '待归类') : null);
      })),
    answer?.record_id
      ? h('p', {class: 'hint'}, '本次录入已记入台账，记录编号 ', h('code', {}, cell_text(answer.record_id)), '。')
      : null,
    h('div', {class: 'row'}, h('button', {type: 'button', class: 'btn', onclick: on_again}, '继续导入')),
  );
}

// The editable list of parsed items and the commit bar below it. Every item is kept as data
// (ReviewRow); only the items in and near the visible part of the page are built, so that a file
// of thousands of lines is reviewed as quickly as a short one.
class ReviewCard {
  constructor(items, dropped, taxonomy, on_commit, on_discard, usage = null) {
    this.taxonomy = taxonomy;
    this.rows = [];
    this.badge = h('span', {class: 'badge'});
    this.body = h('div', {class: 'imp-table-wrap'});
    this.status = h('span', {class: 'save-status', role: 'status'});
    this.commit_button = h('button', {type: 'button', class: 'btn primary', id: 'imp-commit'}, '写入库存');
    this.commit_button.addEventListener('click', () => {
      const first = this.rows.findIndex((row) => row.problems().length);
      if (first >= 0) {
        this.window.show(first, 'center');
        this.rows[first].focus();
        return;
      }
      on_commit(this.commit_button);
    });
    const discard = h('button', {type: 'button', class: 'btn danger', onclick: on_discard}, '放弃');

    this.table = h('table', {class: 'imp-table'},
      h('thead', {}, h('tr', {},
        h('th', {class: 'imp-num'}, '#'),
        TEXT_FIELDS.map((f) => h('th', {class: f.cls}, f.label)),
        h('th', {}, '分类'),
        h('th', {}, '子分类'),
        h('th', {class: 'imp-ops'}, h('span', {class: 'sr-only'}, '操作')))));
    for (const item of items) this.rows.push(this.new_row(item, this.rows.length));
    this.window = row_window({
      body: this.table,
      count: () => this.rows.length,
      row: (i) => this.rows[i].build(i + 1),
      release: (element) => element.qb_row?.release(element),
    });

    const dropped_note = h('p', {class: 'hint imp-dropped', id: 'imp-dropped'},
      dropped > 0
        ? `已跳过 ${format_count(dropped)} 条标记为不贴装（NC / DNP / 不贴）的条目。`
        : '没有标记为不贴装的条目。');

    this.element = h('section', {class: 'card imp-review', id: 'imp-review'},
      h('h2', {}, '核对解析结果', this.badge),
      h('p', {class: 'hint'},
        '可直接修改各项内容；分类选「未分类」的元件写入未分类表，之后在「未分类」页归类。同名称、品牌、封装、规格的元件会与库存中已有的行合并数量。'),
      dropped_note,
      usage,
      this.body,
      h('div', {class: 'save-bar imp-commit-bar'}, this.status, discard, this.commit_button));
    // The page's own data, for whoever needs every item rather than the rows built (tests).
    this.element.qb_review = this;
    this.body.append(this.table);
    this.refresh();
  }

  // Once the card is in the document, where the rows in view can be told.
  placed() {
    this.window.update();
  }

  destroy() {
    this.window.destroy();
  }

  // Rows of a subcategory (stock_index), read once per review; null while unknown or unreadable.
  stock(label) {
    this.stock_cache ??= new Map();
    if (!this.stock_cache.has(label)) {
      this.stock_cache.set(label, api.get(with_query('/api/subcat', {name: label}), {quiet: true})
        .then((answer) => stock_index(answer.items))
        .catch(() => null));
    }
    return this.stock_cache.get(label);
  }

  new_row(item, index) {
    const row = new ReviewRow(item, index, this.taxonomy, (label) => this.stock(label), () => this.refresh(), () => {
      this.rows = this.rows.filter((r) => r !== row);
      this.window.refresh();
      this.refresh();
    });
    return row;
  }

  // An item the user adds from the lines that gave none.
  add_item(item) {
    this.table.hidden = false;
    this.body.querySelector('.imp-empty')?.remove();
    this.rows.push(this.new_row(item, this.rows.length));
    this.window.refresh();
    this.refresh();
  }

  count() {
    return this.rows.length;
  }

  items() {
    return this.rows.map((row) => row.item());
  }

  refresh() {
    this.rows.forEach((row, i) => row.set_number(i + 1));
    this.badge.textContent = `${this.rows.length} 项`;
    if (!this.rows.length) {
      this.table.hidden = true;
      if (!this.body.querySelector('.imp-empty')) {
        this.body.append(h('p', {class: 'imp-empty'}, '没有可写入的元件。可以修改原文后重新解析。'));
      }
      this.commit_button.disabled = true;
      this.status.className = 'save-status';
      this.status.textContent = '';
      return;
    }
    const flagged = this.rows.filter((row) => row.problems().length).length;
    this.commit_button.disabled = flagged > 0;
    if (flagged) {
      this.status.className = 'save-status error';
      this.status.textContent = `还有 ${flagged} 项需要处理（见标红的行）：改选子分类、改为未分类或修正数量后才能写入。`;
    } else {
      this.status.className = 'save-status';
      this.status.textContent = `共 ${this.rows.length} 项待写入`;
    }
  }
}

// One parsed item as data (its five texts, category and subcategory, what the parser guessed), and
// the rows that show it while it is in view: text inputs, the category and subcategory selects,
// and below them the source line and what still has to be fixed. Everything reads the data.
class ReviewRow {
  constructor(item, index, taxonomy, stock, on_change, on_remove) {
    this.taxonomy = taxonomy;
    this.stock = stock;
    this.on_change = on_change;
    this.on_remove = on_remove;
    this.index = index;
    this.number = index + 1;
    this.raw = cell_text(item.raw);
    this.values = Object.fromEntries(TEXT_FIELDS.map((f) => [f.key, cell_text(item[f.key])]));
    // what a quantity typed as 1,000 or 10个 was read as, shown on hover
    this.qty_title = '';
    // The parser found no quantity and put in its default: the user should look at it.
    this.qty_guessed = item.qty_guessed === true;
    // Fields a bag's bar code supplied (photo intake): marked so they are told from read text.
    this.coded = Array.isArray(item.from_code) ? item.from_code.map(cell_text) : [];
    this.cat = item.cat_key === null || item.cat_key === undefined ? '' : cell_text(item.cat_key);
    // A category the taxonomy does not know stays selectable, shown as unknown, until changed.
    this.unknown_cat = this.cat && !taxonomy.by_key.has(this.cat) ? this.cat : '';
    // A label that came from the parser stays selectable as long as the category is unchanged, so
    // an unknown one can be shown and flagged rather than lost.
    this.kept_label = '';
    this.sub = '';
    this.choose_sub(cell_text(item.subcat), true);
    // A table's supplier numbers, designators and location travel with the item into its row.
    this.note = cell_text(item.note);
    this.location = cell_text(item.location);
    this.alike = null; // the look-alike stock row's note, once looked up for the current texts
    this.alike_seq = 0;
    this.el = null;
  }

  // The subcategory after a change of category (or as the parser gave it).
  choose_sub(current, from_parser) {
    if (!this.cat) {
      this.sub = '';
      this.kept_label = '';
      return;
    }
    const subs = this.taxonomy.by_key.get(this.cat)?.subs || [];
    const keep = from_parser && current && !subs.includes(current);
    this.kept_label = keep ? current : '';
    this.sub = keep || subs.includes(current) ? current : '';
  }

  // ---- the rows in the document ----

  build(number) {
    this.number = number;
    if (this.el) return this.el.body;
    const el = (this.el = {inputs: {}});
    const cells = TEXT_FIELDS.map((f) => {
      const input = h('input', {type: 'text', value: this.values[f.key], autocomplete: 'off',
        spellcheck: 'false', 'aria-label': f.label, dataset: {field: f.key}});
      input.addEventListener('input', () => {
        this.values[f.key] = input.value;
        if (f.key === 'qty') this.qty_guessed = false;
        this.check();
        this.on_change();
      });
      if (f.key === 'qty') {
        input.addEventListener('change', () => {
          const fixed = typed_quantity(input.value);
          if (fixed === null) return;
          this.qty_title = `已将「${input.value.trim()}」识别为 ${fixed}`;
          this.values.qty = fixed;
          input.title = this.qty_title;
          input.value = fixed;
          this.check();
          this.on_change();
        });
      }
      if (f.key !== 'qty') input.addEventListener('change', () => this.look_alike());
      if (this.coded.includes(f.key)) {
        input.classList.add('from-code');
        input.title = '来自料袋条码';
      }
      if (f.key === 'qty' && this.qty_title) input.title = this.qty_title;
      el.inputs[f.key] = input;
      return h('td', {class: f.cls}, input);
    });

    el.cat = h('select', {class: 'imp-cat', 'aria-label': '分类'});
    el.sub = h('select', {class: 'imp-sub', 'aria-label': '子分类'});
    el.full = false;
    this.fill_cats();
    this.fill_subs();
    // The choices come when the user reaches for them, or once the page is idle.
    for (const select of [el.cat, el.sub]) {
      for (const type of ['focus', 'pointerdown']) select.addEventListener(type, () => this.fill_choices());
    }
    fill_when_idle(this);
    el.cat.addEventListener('change', () => {
      this.cat = el.cat.value;
      this.choose_sub(this.sub, false);
      this.fill_subs();
      this.check();
      this.on_change();
    });
    el.sub.addEventListener('change', () => {
      this.sub = el.sub.value;
      this.check();
      this.look_alike();
      this.on_change();
    });

    const remove = h('button', {type: 'button', class: 'imp-remove', title: '移除此项', 'aria-label': '移除此项'}, '×');
    remove.addEventListener('click', this.on_remove);

    el.number = h('td', {class: 'imp-num'}, String(number));
    el.problem = h('span', {class: 'imp-problem'});
    el.guess = h('span', {class: 'imp-guess', hidden: true,
      title: '原文中没有找到数量，已按默认值填写，请核对'}, '未识别数量');
    el.alike = h('span', {class: 'imp-alike', hidden: true});
    el.body = h('tbody', {class: 'imp-item', dataset: {index: String(this.index)}},
      h('tr', {class: 'imp-fields'},
        el.number, cells,
        h('td', {class: 'w-cat'}, el.cat),
        h('td', {class: 'w-sub'}, el.sub),
        h('td', {class: 'imp-ops'}, remove)),
      h('tr', {class: 'imp-meta'},
        h('td', {}),
        h('td', {colspan: 8},
          el.guess,
          this.coded.length ? h('span', {class: 'imp-coded'}, '条码') : null,
          h('span', {class: 'imp-raw', title: this.raw}, this.raw ? `来源：${this.raw}` : '来源：—'),
          this.note ? h('span', {class: 'imp-note', title: this.note}, `备注：${this.note}`) : null,
          this.location ? h('span', {class: 'imp-note'}, `位置：${this.location}`) : null,
          el.alike,
          el.problem)));
    el.body.qb_row = this;
    this.check();
    // looked up once for the texts as they stand; a change of text or subcategory looks again
    if (this.alike_seq === 0) this.look_alike();
    else this.show_alike();
    return el.body;
  }

  // The rows left the document: the data stays.
  release(body) {
    if (this.el?.body === body) this.el = null;
  }

  // A select shows its chosen option alone until its choices are wanted: a long review builds
  // rows as they scroll into view, and two lists of options in every row made each frame slow
  // (a select is laid out as wide as its longest option).
  fill_choices() {
    if (!this.el || this.el.full) return;
    this.el.full = true;
    this.fill_cats();
    this.fill_subs();
  }

  fill_cats() {
    const {cat, full} = this.el;
    const options = full ? this.taxonomy.cat_options() : [this.taxonomy.cat_options_of(this.cat)];
    if (this.unknown_cat && (full || this.cat === this.unknown_cat)) {
      options.splice(full ? 1 : 0, full ? 0 : 1, h('option', {value: this.unknown_cat}, `${this.unknown_cat}（未知分类）`));
    }
    cat.replaceChildren(...options);
    cat.value = this.cat;
  }

  // Options of the chosen category.
  fill_subs() {
    const {sub, full} = this.el;
    if (!this.cat) {
      sub.replaceChildren(h('option', {value: ''}, '—'));
      sub.disabled = true;
      sub.value = '';
      return;
    }
    if (!full) {
      const known = !this.kept_label || this.taxonomy.knows_label(this.kept_label);
      const text = !this.sub ? '请选择子分类' : this.sub === this.kept_label && !known ? `${this.sub}（未知子分类）` : this.sub;
      sub.replaceChildren(h('option', {value: this.sub}, text));
      sub.disabled = false;
      sub.value = this.sub;
      return;
    }
    const options = this.taxonomy.sub_options(this.cat);
    if (this.kept_label) {
      const known = this.taxonomy.knows_label(this.kept_label);
      options.splice(1, 0, h('option', {value: this.kept_label}, known ? this.kept_label : `${this.kept_label}（未知子分类）`));
    }
    sub.replaceChildren(...options);
    sub.disabled = false;
    sub.value = this.sub;
  }

  // An existing row with the same name and package but another brand or spec is most likely the
  // same part written differently; the merge would add a second row, so point at the first.
  // Looked up for the rows built: it only adds a note to what is shown.
  async look_alike() {
    const label = this.cat ? this.sub : '';
    const seq = ++this.alike_seq;
    this.alike = null;
    this.show_alike();
    if (!label || !this.taxonomy.knows_label(label)) return;
    const stock = await this.stock(label);
    if (seq !== this.alike_seq || !stock) return;
    const mine = this.item();
    // a row that merges with this item makes the look-alike moot; with none, the first row of the
    // same part is one that does not merge
    if (loose_key(mine.name) === '' || stock.merge_keys.has(merge_key_of(mine))) return;
    const index = stock.parts.get(part_key_of(mine));
    if (index === undefined) return;
    const row = stock.items[index];
    const differs = [['brand', '品牌'], ['spec', '规格'], ['name', '名称写法'], ['package', '封装写法']]
      .filter(([k]) => merge_key(row[k]) !== merge_key(mine[k])).map(([, word]) => word);
    this.alike = {label, index, text: [row.name, row.brand, row.package, row.spec].map(cell_text).filter(Boolean).join(' · '),
      differs};
    this.show_alike();
  }

  show_alike() {
    const span = this.el?.alike;
    if (!span) return;
    const alike = this.alike;
    span.hidden = !alike;
    if (!alike) return;
    // shown here rather than linked: leaving the page would drop the review
    span.replaceChildren(
      `与库存「${alike.label}」第 ${alike.index + 1} 行相似：`,
      h('strong', {}, alike.text),
      `（${alike.differs.join('、')}不同，写入后将新增一行，不会合并）`);
  }

  problems() {
    const found = [];
    if (this.cat) {
      if (!this.sub) found.push('请选择子分类，或把分类改为「未分类」');
      else if (!this.taxonomy.knows_label(this.sub)) {
        found.push(`分类体系中没有子分类「${this.sub}」，请改选子分类，或把分类改为「未分类」`);
      }
    }
    const qty = check_quantity(this.values.qty);
    if (!(qty.value > 0)) found.push(qty.problem ? `数量${qty.problem}` : '数量必须是正数');
    return found;
  }

  check() {
    const el = this.el;
    if (!el) return;
    const found = this.problems();
    const sub_bad = found.some((p) => p.includes('子分类'));
    el.body.classList.toggle('is-flagged', found.length > 0);
    el.sub.classList.toggle('is-invalid', sub_bad);
    el.sub.setAttribute('aria-invalid', String(sub_bad));
    const qty = el.inputs.qty;
    const qty_bad = !is_positive_quantity(this.values.qty);
    qty.classList.toggle('is-invalid', qty_bad);
    qty.classList.toggle('is-guess', this.qty_guessed && !qty_bad);
    el.guess.hidden = !this.qty_guessed || qty_bad;
    qty.setAttribute('aria-invalid', String(qty_bad));
    el.problem.textContent = found.join('；');
  }

  set_number(n) {
    this.number = n;
    if (this.el) this.el.number.textContent = String(n);
  }

  // The row must be built (the card shows it first).
  focus() {
    const el = this.el;
    if (!el) return;
    el.body.scrollIntoView({block: 'center', behavior: 'smooth'});
    const target = el.sub.classList.contains('is-invalid') ? el.sub : el.inputs.qty;
    target.focus();
  }

  item() {
    const value = (key) => this.values[key].trim();
    return {
      name: value('name'),
      brand: value('brand'),
      package: value('package'),
      qty: value('qty'),
      spec: value('spec'),
      cat_key: this.cat || null,
      subcat: this.cat ? this.sub : '',
      raw: this.raw,
      ...(this.note ? {note: this.note} : {}),
      ...(this.location ? {location: this.location} : {}),
    };
  }
}
