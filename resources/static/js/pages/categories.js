// 分类: three levels behind one route.
//   #/categories                      category cards (and the unclassified card)
//   #/categories?cat=KEY              the subcategories of a category
//   #/categories?sub=LABEL[&cat=KEY]  the item table of a subcategory, edited in place;
//                                     &row=N highlights row N (0-based), &rows=N,M,… several,
//                                     &find=NAME[&qty=Q] the rows of that name (and whole
//                                     quantity)
// Table edits stay in the page until saved; withdraw and restock act on saved rows only, since
// the service addresses rows by their position in the saved workbook.

import {api, with_query} from '../api.js';
import {choice_dialog, confirm_dialog, form_dialog} from '../dialog.js';
import {guard_leaving} from '../leave_guard.js';
import {failure_card, h, loading_note, toast, with_busy} from '../ui.js';
import {check_quantity, format_count, qty_value, qty_whole} from '../quantity.js';
import {cell_text, table_link, typed_quantity} from '../shared/inventory_common.js';
import {row_window} from '../shared/row_window.js';
import {sized_columns} from '../shared/table_columns.js';

// `early`: the table's answer, asked for by the shell while this module loaded.
export async function mount(root, ctx, query, early = null) {
  const sub = (query?.get('sub') || '').trim();
  const cat = (query?.get('cat') || '').trim();
  if (sub) return mount_table(root, sub, cat, query, early);
  if (cat) return mount_category(root, cat);
  return mount_overview(root);
}

function crumbs(...parts) {
  const items = [h('a', {href: '#/categories'}, '全部分类')];
  for (const part of parts) {
    items.push(h('span', {class: 'inv-crumb-sep', 'aria-hidden': 'true'}, '›'));
    items.push(part.href ? h('a', {href: part.href}, part.label) : h('span', {'aria-current': 'page'}, part.label));
  }
  return h('nav', {class: 'inv-crumbs', 'aria-label': '位置'}, items);
}

// ---- level 1: category cards ----

async function mount_overview(root) {
  root.append(loading_note('正在读取分类…'));
  let overview;
  let items = null;
  try {
    // The number of items, as the home page shows it; the cards alone count a subcategory listed
    // under two categories twice.
    [overview, items] = await Promise.all([
      api.get('/api/overview'),
      api.get('/api/dashboard', {quiet: true}).then((d) => d.stats.items, () => null),
    ]);
  } catch (err) {
    root.replaceChildren(failure_card('无法读取分类', err));
    return null;
  }
  const cards = overview.cards.map((card) => {
    const uncat = card.key === 'unclassified';
    return h('a', {class: `inv-cat-card${uncat ? ' uncat' : ''}`, dataset: {key: card.key},
      href: uncat ? '#/unclassified' : `#/categories?cat=${encodeURIComponent(card.key)}`},
      h('span', {class: 'inv-cat-name'}, card.name),
      h('span', {class: 'inv-cat-count'}, `${format_count(card.count)} 条`),
      uncat ? h('span', {class: 'inv-cat-note'}, '待归类') : null);
  });
  const rest = h('details', {class: 'inv-more'},
    h('summary', {}, '其余分类（暂无物料）'), h('div', {class: 'inv-chips'}, loading_note()));
  rest.addEventListener('toggle', () => fill_empty_categories(rest, overview), {once: true});
  root.replaceChildren(
    h('section', {class: 'card'},
      h('h2', {}, '分类', items === null
        ? h('span', {class: 'badge', id: 'inv-total'}, `各分类合计 ${format_count(overview.total)} 条`)
        : h('span', {class: 'badge', id: 'inv-total', title: overview.total === items ? null
          : `各分类条数相加为 ${format_count(overview.total)}：同时属于多个分类的子分类在每个分类下各计一次`},
        `共 ${format_count(items)} 条`)),
      cards.length
        ? h('div', {class: 'inv-cat-grid'}, cards)
        : h('p', {class: 'inv-none'}, '还没有任何物料。打开下面的任一分类，即可在其子分类中添加物料。'),
      rest));
  if (!cards.length) rest.open = true;
  return null;
}

// The taxonomy comes with the unclassified list, the one answer that carries all 36 labels.
async function fill_empty_categories(details, overview) {
  const box = details.querySelector('.inv-chips');
  try {
    const {cat_tree: tree} = await api.get('/api/unclassified');
    const used = new Set(overview.cards.map((c) => c.key));
    box.replaceChildren(...Object.entries(tree)
      .filter(([key]) => !used.has(key))
      .map(([key, node]) => h('a', {class: 'inv-chip', href: `#/categories?cat=${encodeURIComponent(key)}`}, node.name)));
  } catch (err) {
    box.replaceChildren(h('p', {class: 'hint'}, err.message));
  }
}

// ---- level 2: subcategories of one category ----

async function mount_category(root, key) {
  root.append(loading_note('正在读取子分类…'));
  let category;
  let all;
  try {
    [category, all] = await Promise.all([
      api.get(`/api/category/${encodeURIComponent(key)}`),
      api.get(with_query('/api/subcats_all', {key})),
    ]);
  } catch (err) {
    root.replaceChildren(crumbs({label: key}),
      failure_card('无法读取该分类', err));
    return null;
  }
  // A label filed under another category: that category holds its items, so the overview names it.
  let owner_names = {};
  if (category.subcats.some((s) => s.owner !== key)) {
    try {
      const overview = await api.get('/api/overview', {quiet: true});
      owner_names = Object.fromEntries(overview.cards.map((c) => [c.key, c.name]));
    } catch {
      // the key itself is shown instead
    }
  }
  const cards = category.subcats.map((s) => {
    const foreign = s.owner && s.owner !== key;
    return h('a', {class: `inv-cat-card${foreign ? ' foreign' : ''}`, dataset: {sub: s.name},
      href: table_link({sub: s.name, cat: key})},
      h('span', {class: 'inv-cat-name'}, s.name),
      h('span', {class: 'inv-cat-count'}, `${format_count(s.count)} 条`),
      foreign ? h('span', {class: 'inv-cat-note', title: '表格文件存放在该分类的文件夹中'},
        `归档于「${owner_names[s.owner] || s.owner}」`) : null);
  });
  const with_data = new Set(category.subcats.map((s) => s.name));
  const empty = all.subcats.filter((label) => !with_data.has(label));
  root.replaceChildren(
    crumbs({label: category.name}),
    h('section', {class: 'card'},
      h('h2', {}, category.name,
        h('span', {class: 'badge'}, `${category.subcats.length} 个子分类有物料`)),
      cards.length ? h('div', {class: 'inv-cat-grid'}, cards)
        : h('p', {class: 'inv-none'}, '该分类下还没有物料。'),
      empty.length
        ? h('details', {class: 'inv-more', open: cards.length === 0},
            h('summary', {}, `其余子分类（暂无物料，${empty.length} 个）`),
            h('div', {class: 'inv-chips'},
              empty.map((label) => h('a', {class: 'inv-chip', href: table_link({sub: label, cat: key})}, label))),
            h('p', {class: 'hint'}, '打开后可在空表格中添加物料。'))
        : null));
  return null;
}

// ---- level 3: the item table ----

async function mount_table(root, label, cat, query, early) {
  root.append(loading_note('正在读取表格…'));
  let answer;
  try {
    // a failed early answer is asked for again, so that the failure is told as always
    const ask = () => api.get(with_query('/api/subcat', {name: label}));
    answer = await (early ? early.catch(ask) : ask());
  } catch (err) {
    root.replaceChildren(crumbs({label}),
      failure_card('无法打开该子分类', err));
    return null;
  }
  const home = cat && answer.owners.includes(cat) ? cat : answer.owners[0];
  const view = new TableView(answer, home);
  const trail = crumbs({label: '…', href: `#/categories?cat=${encodeURIComponent(home)}`}, {label: answer.name});
  root.replaceChildren(trail, view.element);
  view.fit_columns();
  view.reveal(query);
  // The category's name only labels the breadcrumb: the table does not wait for it.
  api.get(`/api/category/${encodeURIComponent(home)}`, {quiet: true}).then((category) => {
    const link = trail.querySelector(`a[href="#/categories?cat=${encodeURIComponent(home)}"]`);
    if (link) link.textContent = category.name;
  }, () => {
    // the breadcrumb shows the key
  });
  return view.attach();
}

const CELL_CLASS = {name: 'w-name', qty: 'w-qty', spec: 'w-wide', datasheet: 'w-wide', note: 'w-mid'};

// The longest texts decide a column's width; measuring every cell of a long table would hold up
// its first paint, so the fit measures the texts of a spread of rows that look longest (wide
// characters counted twice) plus the longest text of each column.
const FIT_SAMPLE = 300;
const FIT_MEASURED = 16;
const WIDE = /[\u1100-\uffff]/g;

const rough_width = (text) => text.length + (text.match(WIDE)?.length || 0);

function fit_texts(rows, key) {
  const step = Math.max(1, rows.length / FIT_SAMPLE);
  const sample = [];
  let longest = '';
  for (let i = 0; i < rows.length; i += 1) {
    const text = cell_text(rows[i].values[key]);
    if (text.length > longest.length) longest = text;
    if (i === Math.floor(sample.length * step)) sample.push(text);
  }
  const texts = sample.map((text) => [rough_width(text), text]).sort((a, b) => b[0] - a[0])
    .slice(0, FIT_MEASURED).map(([, text]) => text);
  texts.push(longest);
  return texts;
}

class TableView {
  constructor(answer, cat) {
    this.name = answer.name;
    this.cat = cat;
    this.fields = answer.fields;
    // The table's version as loaded: a save against a table changed since (a withdraw in another
    // tab, a BOM build) is refused instead of silently undoing that change.
    this.version = answer.version ?? null;
    // Every row as data; `view` the rows the filter lets through, of which only those near the
    // visible part of the frame are built (row.tr, row.cells), so that a table of thousands of
    // rows opens at once. Everything the table does reads and writes the data, never the cells.
    this.rows = [];
    this.view = [];
    this.el = {};
    this.element = this.build();
    this.window = row_window({
      body: this.el.tbody,
      count: () => this.view.length,
      row: (i) => this.view[i].tr || this.build_row(this.view[i]),
      release: (tr) => this.release_row(tr),
    });
    this.load_rows(answer.items);
  }

  // ---- building ----

  build() {
    const el = this.el;
    el.all = h('input', {type: 'checkbox', 'aria-label': '全选', onchange: () => this.select_all(el.all.checked)});
    el.tbody = h('tbody');
    el.tbody.addEventListener('focusin', (event) => {
      const td = event.target;
      if (td.classList.contains('inv-cell') && !td.classList.contains('is-editing')) {
        this.edit(td.parentElement.qb_row, td.dataset.key);
      }
    });
    el.selection = h('span', {class: 'inv-selection'});
    el.filter = h('input', {type: 'search', class: 'inv-filter', placeholder: '在本表中筛选…',
      'aria-label': '筛选', oninput: () => this.apply_filter()});
    el.withdraw = h('button', {type: 'button', class: 'btn', id: 'inv-withdraw',
      onclick: () => this.move_stock(el.withdraw, WITHDRAW)}, '取出');
    el.restock = h('button', {type: 'button', class: 'btn', id: 'inv-restock',
      onclick: () => this.move_stock(el.restock, RESTOCK)}, '入库');
    el.add = h('button', {type: 'button', class: 'btn', id: 'inv-add', onclick: () => this.add_row()}, '添加一行');
    el.ai_fill = h('button', {type: 'button', class: 'btn', id: 'inv-ai-fill', onclick: () => this.ai_fill()},
      'AI 填写');
    el.status = h('span', {class: 'save-status', id: 'inv-status', role: 'status'});
    el.discard = h('button', {type: 'button', class: 'btn', id: 'inv-discard', onclick: () => this.discard()},
      '放弃修改');
    el.save = h('button', {type: 'button', class: 'btn primary', id: 'inv-save',
      onclick: () => this.save()}, '保存');
    el.count = h('span', {class: 'badge', id: 'inv-count'});
    el.bar = h('div', {class: 'save-bar inv-save-bar'}, el.status, el.discard, el.save);
    el.message = h('p', {class: 'inv-message', id: 'inv-message', role: 'alert', hidden: true});
    el.no_match = h('p', {class: 'inv-none inv-no-match', id: 'inv-no-match', hidden: true}, '没有匹配的行');

    const head = h('tr', {},
      h('th', {class: 'inv-check'}, el.all),
      h('th', {class: 'inv-rownum'}, '#'),
      this.fields.map((f) => h('th', {class: CELL_CLASS[f.key] || '', dataset: {key: f.key}}, f.label)),
      h('th', {class: 'inv-ops'}, ''));
    return h('div', {class: 'inv-table-page'},
      h('section', {class: 'card inv-table-card'},
        h('h2', {}, this.name, el.count),
        h('div', {class: 'row inv-toolbar'},
          el.withdraw, el.restock, h('span', {class: 'inv-sep'}), el.add, el.ai_fill, el.selection,
          h('span', {class: 'spacer'}), el.filter),
        el.message,
        h('div', {class: 'inv-table-wrap'},
          el.table = h('table', {class: 'inv-table', id: 'inv-table'}, h('thead', {}, head), el.tbody),
          el.no_match),
        h('p', {class: 'hint'},
          '直接在单元格中修改，点击“保存”后写入表格文件。数量须为大于 0 的数字（“1,000”“10个”等写法会自动识别为数字），否则保存时该行会被删除。拖动表头右边缘可调整列宽。')),
      el.bar);
  }

  load_rows(items) {
    this.rows = items.map((item, index) => ({orig: index, base: item, values: {...item}, touched: false,
      deleted: false, checked: false, target: false, normalized: '', tr: null}));
    this.el.all.checked = false;
    this.apply_filter(true);
    this.columns?.fit();
  }

  // Once the table is in the document, where text can be measured. The narrow columns (check
  // box, row number, buttons) take their content's width from one stand-in row, laid out alone
  // before the rows are built: laying out the first screen of rows only to read those widths
  // was the slowest part of opening a table.
  fit_columns() {
    const probe = this.build_row({orig: Math.max(0, this.rows.length - 1), base: {}, values: {}, deleted: false,
      checked: false, target: false, normalized: '', tr: null});
    this.el.tbody.replaceChildren(probe);
    this.columns = sized_columns(this.el.table, {
      key: this.name,
      texts: (key) => fit_texts(this.rows, key),
    });
    probe.remove();
    this.fit_height();
    this.window.refresh();
  }

  // The table's frame ends above the sticky save bar: with the page scrolled to the top, the frame,
  // the hint below it and the bar all fit in the window, so the bar never covers the last rows.
  fit_height() {
    const wrap = this.el.table.parentElement;
    const card = wrap.closest('.card');
    if (!wrap.isConnected) return;
    const rem = Number.parseFloat(getComputedStyle(document.documentElement).fontSize) || 15;
    const bar = this.el.bar;
    const top = wrap.getBoundingClientRect().top + window.scrollY;
    const below = card.getBoundingClientRect().bottom - wrap.getBoundingClientRect().bottom +
      Number.parseFloat(getComputedStyle(bar).marginTop) + bar.offsetHeight;
    const room = window.innerHeight - 0.8 * rem - top - below;
    wrap.style.maxHeight = `${Math.max(16 * rem, Math.floor(room))}px`;
  }

  // A row shows its cells as text; a cell gets its input when it gets focus (a click, Tab, Enter
  // from the cell above), since thousands of inputs are what made a long table slow to show and
  // to scroll. One listener on the body serves every cell.
  build_row(row) {
    row.cells = {};
    row.input = null;
    row.check = h('input', {type: 'checkbox', 'aria-label': '选择此行', disabled: row.orig === null,
      checked: row.checked, onchange: () => {
        row.checked = row.check.checked;
        this.refresh();
      }});
    const cells = this.fields.map((f) => {
      const td = h('td', {class: `inv-cell ${CELL_CLASS[f.key] || ''}`, dataset: {key: f.key}, tabindex: '0'});
      row.cells[f.key] = td;
      this.show_cell(row, f.key);
      return td;
    });
    row.remove = h('button', {type: 'button', class: 'btn inv-row-btn', onclick: () => this.toggle_delete(row)});
    row.tr = h('tr', {dataset: {row: row.orig === null ? 'new' : String(row.orig)}},
      h('td', {class: 'inv-check'}, row.check),
      h('td', {class: 'inv-rownum'}, row.orig === null ? '新' : String(row.orig + 1)),
      cells,
      h('td', {class: 'inv-ops'}, row.remove));
    row.tr.qb_row = row;
    row.tr.classList.toggle('is-target', row.target);
    if (row.normalized) row.cells.qty.classList.add('is-normalized');
    for (const f of this.fields) this.mark_cell(row, f.key);
    this.mark_row(row);
    return row.tr;
  }

  // A cell's text as it stands in the data; the full text shows on hover.
  show_cell(row, key) {
    const td = row.cells?.[key];
    if (!td || row.input?.dataset.key === key) return;
    const text = cell_text(row.values[key]);
    td.textContent = text;
    td.title = key === 'qty' && row.normalized || text;
  }

  // Puts an input in the cell of `key` and focuses it; answers the input (null when the row is
  // not built or cannot be edited).
  edit(row, key) {
    const td = row.cells?.[key];
    if (!td || row.deleted) return null;
    if (row.input?.dataset.key === key) {
      row.input.focus();
      return row.input;
    }
    const field = this.fields.find((f) => f.key === key);
    // size 1: the column widths come from the style sheet, not from the default 20 characters
    const input = h('input', {type: 'text', size: 1, value: cell_text(row.values[key]), spellcheck: 'false',
      'aria-label': field.label, dataset: {key}, title: td.title});
    input.addEventListener('input', () => {
      row.values[key] = input.value;
      row.touched = true;
      input.title = input.value;
      this.mark_cell(row, key);
      this.refresh();
    });
    if (key === 'qty') input.addEventListener('change', () => this.normalize_qty(row, true));
    // Enter moves down the column, as in a spreadsheet, also to rows not built yet
    input.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter' || event.isComposing) return;
      event.preventDefault();
      const step = event.shiftKey ? -1 : 1;
      let i = this.view.indexOf(row) + step;
      while (this.view[i]?.deleted) i += step;
      if (!this.view[i]) return;
      this.window.show(i);
      this.edit(this.view[i], key);
    });
    // the change event (normalisation) comes before blur, so the text shown is the final one
    input.addEventListener('blur', () => {
      if (row.input !== input) return;
      row.input = null;
      td.classList.remove('is-editing');
      td.tabIndex = row.deleted ? -1 : 0;
      this.show_cell(row, key);
    });
    row.input = input;
    td.classList.add('is-editing');
    // Shift+Tab from the input goes to the cell before, not back to this one
    td.tabIndex = -1;
    td.replaceChildren(input);
    input.focus();
    return input;
  }

  // A row scrolled out of reach: its data stays, its cells go.
  release_row(tr) {
    const row = tr.qb_row;
    if (!row || row.tr !== tr) return;
    row.tr = null;
    row.cells = null;
    row.input = null;
    row.check = null;
    row.remove = null;
  }

  // ---- change tracking ----

  changed(row, key) {
    if (row.orig === null) return cell_text(row.values[key]) !== '';
    return row.touched && cell_text(row.values[key]) !== cell_text(row.base[key]);
  }

  // 1,000 or 10个 is what the user meant as a number; the store would drop the row instead.
  normalize_qty(row, announce) {
    const typed = cell_text(row.values.qty);
    const fixed = typed_quantity(typed);
    if (fixed === null) return false;
    row.values.qty = fixed;
    row.touched = true;
    row.normalized = `已将「${typed.trim()}」识别为 ${fixed}`;
    if (row.cells) {
      if (row.input?.dataset.key === 'qty') {
        row.input.value = fixed;
        row.input.title = row.normalized;
      }
      this.show_cell(row, 'qty');
      row.cells.qty.classList.add('is-normalized');
    }
    this.mark_cell(row, 'qty');
    this.refresh();
    if (announce) toast(`数量「${typed.trim()}」已识别为 ${fixed}`, 'info');
    return true;
  }

  mark_cell(row, key) {
    const td = row.cells?.[key];
    if (!td) return;
    td.classList.toggle('is-changed', row.orig !== null && this.changed(row, key));
    if (key === 'qty') td.classList.toggle('is-invalid', !row.deleted && this.qty_problem(row) !== '');
  }

  // Why a row's quantity cannot be saved as it stands ('' when it can, or when the store would
  // leave the row out: the save asks about those). A quantity kept from the table as loaded
  // passes, as the service lets it: older versions wrote fractions.
  qty_problem(row) {
    const value = row.values.qty;
    if (!(qty_value(value) > 0)) return '数量不是大于 0 的数字';
    if (row.orig !== null && !this.changed(row, 'qty')) return '';
    const checked = check_quantity(value);
    return checked.problem ? `数量${checked.problem}` : '';
  }

  mark_row(row) {
    if (!row.tr) return;
    row.tr.classList.toggle('is-new', row.orig === null);
    row.tr.classList.toggle('is-deleted', row.deleted);
    for (const td of Object.values(row.cells)) {
      if (!td.classList.contains('is-editing')) td.tabIndex = row.deleted ? -1 : 0;
    }
    if (row.deleted) row.input?.blur();
    row.check.disabled = !this.selectable(row);
    row.check.checked = row.checked;
    row.remove.textContent = row.deleted ? '恢复' : '删除';
    row.remove.classList.toggle('danger', !row.deleted);
    this.mark_cell(row, 'qty');
  }

  // Withdraw and restock address saved rows by position, so only those can be picked.
  selectable(row) {
    return row.orig !== null && !row.deleted;
  }

  // Counted on every refresh (each key typed): only rows whose values were written (`touched`)
  // are compared cell by cell, and a table of thousands of rows has a handful of those.
  changes() {
    let count = 0;
    for (const row of this.rows) {
      if (row.orig === null || row.deleted) count += 1;
      else if (row.touched) count += this.fields.filter((f) => this.changed(row, f.key)).length;
    }
    return count;
  }

  get dirty() {
    return this.changes() > 0;
  }

  refresh() {
    const el = this.el;
    const changes = this.changes();
    const kept = this.rows.filter((r) => !r.deleted).length;
    if (this.filtering) {
      const shown = this.view.filter((r) => !r.deleted).length;
      el.count.textContent = `显示 ${shown} / ${kept} 行`;
    } else {
      el.count.textContent = `${kept} 行`;
    }
    el.bar.classList.toggle('is-dirty', changes > 0);
    el.discard.disabled = changes === 0;
    if (changes > 0) {
      el.status.className = 'save-status inv-dirty';
      el.status.textContent = `有 ${changes} 处未保存的修改`;
    } else if (el.status.classList.contains('inv-dirty') || !el.status.textContent) {
      el.status.className = 'save-status';
      el.status.textContent = '没有未保存的修改';
    }
    const selected = this.selected().length;
    el.selection.textContent = selected ? `已选 ${selected} 行` : '';
    const selectable = this.rows.filter((r) => this.selectable(r));
    el.all.checked = selectable.length > 0 && selectable.every((r) => r.checked);
  }

  selected() {
    return this.rows.filter((r) => r.checked && this.selectable(r));
  }

  // Picks or drops the rows the filter shows, built or not.
  select_all(on) {
    for (const row of this.view) {
      if (!this.selectable(row)) continue;
      row.checked = on;
      if (row.check) row.check.checked = on;
    }
    this.refresh();
  }

  // `keep_place`: the rows changed under the user (a new row removed), so the frame stays where
  // it was; a new filter starts at the top of what it shows.
  apply_filter(keep_place = false) {
    const needle = this.el.filter.value.trim().toLowerCase();
    this.filtering = Boolean(needle);
    this.view = needle
      ? this.rows.filter((row) =>
          this.fields.map((f) => cell_text(row.values[f.key])).join(' ').toLowerCase().includes(needle))
      : this.rows.slice();
    const wrap = this.el.table.parentElement;
    if (!keep_place && wrap.isConnected) wrap.scrollTop = 0;
    // the first rows are built once the columns are fitted
    if (this.columns) this.window.refresh();
    this.el.no_match.hidden = !(this.filtering && this.view.length === 0);
    this.refresh();
  }

  // ---- editing ----

  // A new unsaved row, blank or with the given field values.
  add_row(filled = {}) {
    const values = Object.fromEntries(this.fields.map((f) => [f.key, cell_text(filled[f.key])]));
    values.subcat = values.subcat || this.name;
    const row = {orig: null, base: null, values, deleted: false, checked: false, target: false, normalized: '',
      tr: null};
    this.rows.push(row);
    this.el.filter.value = '';
    this.apply_filter(true);
    this.window.show(this.view.length - 1);
    this.edit(row, 'name');
  }
  // The AI turns a description into a new row that stays unsaved until the user has checked it.
  // The dialog stays open while the AI works and when it fails, so the description is never lost.
  async ai_fill() {
    let answer = null;
    const values = await form_dialog({
      title: 'AI 填写',
      message: `描述要添加到「${this.name}」的元件（型号、数量、封装、品牌、参数等，顺序不限），AI 会填好新的一行，核对后再保存。`,
      fields: [{name: 'desc', label: '元件描述', type: 'textarea', rows: 4, value: this.last_desc || '',
        placeholder: '例如：100个 0603 10K 1% 国巨 贴片电阻'}],
      confirm: 'AI 填写',
      check: (v) => (v.desc.trim() ? '' : '请先填写元件描述'),
      act: async (v) => {
        // kept until a fill succeeds, so a failure after closing can be retried without retyping
        this.last_desc = v.desc;
        this.set_status('AI 正在解析描述…', '');
        try {
          answer = await api.post('/api/ai_fill', {subcat: this.name, desc: v.desc}, {quiet: true});
        } catch (err) {
          this.set_status(`AI 填写失败：${err.message}`, 'error');
          return `AI 填写失败：${err.message}`;
        }
        return '';
      },
    });
    if (!values) return;
    this.last_desc = '';
    this.add_row(answer?.item && typeof answer.item === 'object' ? answer.item : {});
    this.set_status('AI 已填写新的一行（标为“新”），请核对后点击“保存”。', 'ok');
  }

  toggle_delete(row) {
    if (row.orig === null) {
      this.rows.splice(this.rows.indexOf(row), 1);
      this.apply_filter(true);
    } else {
      row.deleted = !row.deleted;
      if (row.deleted) row.checked = false;
      this.mark_row(row);
    }
    this.refresh();
  }
  async discard() {
    if (!this.dirty) return;
    const ok = await confirm_dialog({title: '放弃修改', message: '放弃本表中所有未保存的修改？',
      confirm: '放弃修改', danger: true});
    if (!ok) return;
    this.load_rows(this.rows.filter((r) => r.orig !== null).map((r) => r.base));
    this.show_message('');
  }

  // Unchanged cells go back with their stored value and type (a number stays a number).
  item_of(row) {
    const item = {};
    for (const f of this.fields) {
      item[f.key] = row.orig !== null && !this.changed(row, f.key)
        ? (row.base[f.key] === undefined ? '' : row.base[f.key])
        : cell_text(row.values[f.key]);
    }
    return item;
  }

  async save() {
    const kept = this.rows.filter((r) => !r.deleted);
    for (const row of kept) this.normalize_qty(row, false);
    // The service silently drops rows without a positive quantity; say so before it happens.
    const refused = kept.filter((r) => qty_value(r.values.qty) > 0 && this.qty_problem(r));
    if (refused.length) {
      const r = refused[0];
      const where = r.orig === null ? '新增行' : `第 ${r.orig + 1} 行`;
      const text = `${where}的${this.qty_problem(r)}，请修改后再保存`;
      toast(text, 'error');
      this.set_status(text, 'error');
      return false;
    }
    const invalid = kept.filter((r) => !(qty_value(r.values.qty) > 0));
    if (invalid.length) {
      const names = invalid.slice(0, 5).map((r) => {
        const where = r.orig === null ? '新增行' : `第 ${r.orig + 1} 行`;
        const name = cell_text(r.values.name).trim();
        return name ? `${where}「${name}」` : where;
      });
      const ok = await confirm_dialog({
        title: '数量无效的行将被删除',
        message: [`${invalid.length} 行的数量不是大于 0 的数字，保存后这些行不会保留：`,
          names.join('、') + (invalid.length > 5 ? ' 等' : '')],
        confirm: '仍然保存', danger: true});
      if (!ok) return false;
    }
    return with_busy(this.el.save, async () => {
      const items = kept.map((r) => this.item_of(r));
      let answer;
      try {
        answer = await api.post('/api/save', {name: this.name, items, version: this.version},
          {quiet: true});
      } catch (err) {
        if (err.status === 409) return this.resolve_conflict(items);
        toast(err.message, 'error');
        this.set_status(err.message, 'error');
        return false;
      }
      await this.reload();
      this.set_status(`已保存 ${answer.saved} 条`, 'ok');
      toast(`「${this.name}」已保存`, 'success');
      return true;
    });
  }

  // The table changed since it was loaded: reload it (dropping the edits here), or overwrite it
  // with this page's table once the user has confirmed what that undoes.
  async resolve_conflict(items) {
    this.set_status('表格已被其他操作修改，尚未保存', 'error');
    const choice = await choice_dialog({
      title: '表格已被其他操作修改',
      message: [`打开「${this.name}」之后，其他操作（例如另一个窗口里的出库、入库或 BOM 出库）修改了这张表。`,
        '重新加载：读取最新的表格，放弃本页未保存的修改。',
        '覆盖保存：用本页的表格替换最新的表格，其他操作的修改将被撤销。'],
      choices: [{value: 'overwrite', label: '覆盖保存…', kind: 'danger'},
        {value: 'reload', label: '重新加载', kind: 'primary'}],
    });
    if (choice === 'reload') {
      await this.reload();
      this.set_status('已重新加载最新的表格', 'ok');
      return false;
    }
    if (choice !== 'overwrite') return false;
    const sure = await confirm_dialog({
      title: '确定覆盖保存？',
      message: ['其他操作对这张表的修改（包括数量变化）将被本页的内容替换。',
        '本次保存之前的表格会留在撤回记录中。'],
      confirm: '覆盖保存', danger: true});
    if (!sure) return false;
    let answer;
    try {
      answer = await api.post('/api/save', {name: this.name, items});
    } catch (err) {
      this.set_status(err.message, 'error');
      return false;
    }
    await this.reload();
    this.set_status(`已覆盖保存 ${answer.saved} 条`, 'ok');
    toast(`「${this.name}」已覆盖保存`, 'success');
    return true;
  }

  async reload() {
    try {
      const answer = await api.get(with_query('/api/subcat', {name: this.name}));
      this.version = answer.version ?? null;
      this.load_rows(answer.items);
    } catch (err) {
      this.set_status(`表格重新读取失败：${err.message}`, 'error');
    }
  }

  set_status(text, kind) {
    this.el.status.className = `save-status ${kind || ''}`;
    this.el.status.textContent = text;
  }

  show_message(text) {
    this.el.message.textContent = text;
    this.el.message.hidden = !text;
    this.fit_height();
  }

  // ---- withdraw and restock ----

  async move_stock(button, kind) {
    const chosen = this.selected();
    if (!chosen.length) {
      this.show_message(kind.none);
      toast(kind.none, 'error');
      return;
    }
    if (this.dirty) {
      const text = `表格有未保存的修改，请先保存或放弃修改，再${kind.verb}。`;
      this.show_message(text);
      toast(text, 'error');
      return;
    }
    this.show_message('');
    let answer;
    // A refusal (a shortage above all) stays in the dialog, so the amount can be corrected there.
    const values = await form_dialog({
      title: `${kind.verb}（${chosen.length} 行）`,
      message: kind.hint,
      fields: chosen.map((r) => {
        const name = cell_text(r.base.name).trim() || `第 ${r.orig + 1} 行`;
        return {name: `row_${r.orig}`, label: `${name}（现有 ${cell_text(r.base.qty)}）`,
          type: 'number', min: 1, step: 1, value: kind.default_amount};
      }),
      confirm: kind.verb,
      check: (v) => Object.values(v).every((x) => qty_value(x) >= 1) ? '' : kind.positive,
      act: async (v) => {
        const items = chosen.map((r) => ({row: r.orig, qty: qty_value(v[`row_${r.orig}`])}));
        try {
          answer = await api.post(kind.path, {name: this.name, items}, {quiet: true});
          return '';
        } catch (err) {
          return err.message;
        }
      },
    });
    if (!values) return;
    await with_busy(button, async () => {
      const total = answer[kind.total_key];
      const before = new Map(chosen.map((r) => [r.orig, qty_whole(r.base.qty)]));
      await this.reload();
      const lines = (answer.items || []).map((it) => {
        const was = before.get(it.row) ?? 0;
        const now = kind.apply(was, it[kind.total_key]);
        return `${cell_text(it.name) || `第 ${it.row + 1} 行`}：${format_count(was)} → ${format_count(now)}`;
      });
      this.set_status(`已${kind.verb} ${format_count(total)} 件。${lines.join('；')}`, 'ok');
      toast(`已${kind.verb} ${format_count(total)} 件`, 'success');
    });
  }

  // ---- arriving from a link ----

  reveal(query) {
    const targets = [];
    const row_param = query?.get('row');
    const rows_param = query?.get('rows');
    if (row_param !== null && row_param !== undefined && /^\d+$/.test(row_param)) {
      const row = this.rows[Number(row_param)];
      if (row) targets.push(row);
    } else if (rows_param && /^\d+(,\d+)*$/.test(rows_param)) {
      for (const n of rows_param.split(',')) {
        const row = this.rows[Number(n)];
        if (row && !targets.includes(row)) targets.push(row);
      }
    } else if (query?.get('find')) {
      const name = query.get('find');
      const qty = query.get('qty');
      for (const row of this.rows) {
        if (cell_text(row.base.name) !== name) continue;
        if (qty !== null && qty !== '' && qty_whole(row.base.qty) !== qty_whole(qty)) continue;
        targets.push(row);
      }
    }
    for (const row of targets) {
      row.target = true;
      row.tr?.classList.add('is-target');
    }
    // once the page is in the document, so that scrolling finds it
    if (targets.length) requestAnimationFrame(() => this.window.show(this.view.indexOf(targets[0]), 'center'));
  }

  // ---- leaving ----

  attach() {
    const release = guard_leaving({dirty: () => this.dirty, what: `「${this.name}」`, save: () => this.save()});
    const refit = () => {
      this.columns?.fit();
      this.fit_height();
    };
    window.addEventListener('resize', refit);
    return async () => {
      window.removeEventListener('resize', refit);
      this.window.destroy();
      await release();
    };
  }
}

const WITHDRAW = {
  verb: '取出',
  path: '/api/withdraw',
  total_key: 'taken',
  none: '未选择要取出的元件',
  positive: '取出数量必须大于 0',
  hint: '填写每行要取出的数量。',
  default_amount: '',
  apply: (was, n) => was - n,
};

const RESTOCK = {
  verb: '入库',
  path: '/api/addstock',
  total_key: 'added',
  none: '未选择要增加的元件',
  positive: '增加数量必须大于 0',
  hint: '填写每行要增加的数量。',
  default_amount: '',
  apply: (was, n) => was + n,
};
