// 未分类: the items an import could not file, and their assignment to a category and subcategory,
// one by one or several at once. Positions shift after every assignment, so the list is read
// again after each one.

import {api} from '../api.js';
import {confirm_dialog} from '../dialog.js';
import {failure_card, h, loading_note, toast, with_busy} from '../ui.js';
import {is_positive_stored} from '../quantity.js';
import {row_window} from '../shared/row_window.js';
import {cell_text, item_columns} from '../shared/inventory_common.js';

const COLUMNS = item_columns(['name', 'brand', 'package', 'qty', 'spec'], {qty: {num: true}});


// A category select and a subcategory select that follows it.
function target_picker(tree, prefix) {
  const cat = h('select', {class: 'target-cat', 'aria-label': `${prefix}分类`},
    h('option', {value: ''}, '选择分类'),
    tree.map((c) => h('option', {value: c.key}, c.name)));
  const sub = h('select', {class: 'target-sub', 'aria-label': `${prefix}子分类`, disabled: true},
    h('option', {value: ''}, '选择子分类'));
  cat.addEventListener('change', () => {
    const entry = tree.find((c) => c.key === cat.value);
    sub.replaceChildren(h('option', {value: ''}, '选择子分类'),
      ...(entry?.subs || []).map((label) => h('option', {value: label}, label)));
    sub.disabled = !entry;
  });
  return {cat, sub};
}

// #/unclassified?rows=N,M highlights those rows (0-based), as the import summary links them.
export async function mount(root, ctx, query) {
  const page = new UnclassifiedPage();
  const rows = query?.get('rows');
  page.targets = rows && /^\d+(,\d+)*$/.test(rows) ? new Set(rows.split(',').map(Number)) : new Set();
  root.append(page.element);
  await page.load();
  return () => page.window?.destroy();
}

class UnclassifiedPage {
  constructor() {
    this.items = [];
    this.tree = [];
    this.selected = new Set();
    this.count = h('span', {class: 'badge'});
    this.body = h('div', {class: 'uncat-body'}, loading_note());
    this.done = h('p', {class: 'uncat-done', role: 'status', hidden: true});
    this.element = h('section', {class: 'card', id: 'uncat'},
      h('h2', {}, '未分类元件', this.count),
      h('p', {class: 'hint'},
        '导入时没能确定分类的元件暂存在这里。为它们选择分类和子分类后即可归入库存；归类可在「历史」页的撤回列表中撤回。'),
      this.done,
      this.body);
  }

  async load() {
    let answer;
    try {
      answer = await api.get('/api/unclassified');
    } catch (err) {
      this.count.textContent = '';
      this.body.replaceChildren(failure_card('无法读取未分类元件', err, () => this.load(), {inline: true}));
      return;
    }
    this.items = Array.isArray(answer?.items) ? answer.items : [];
    const tree = answer?.cat_tree && typeof answer.cat_tree === 'object' ? answer.cat_tree : {};
    this.tree = Object.entries(tree).map(([key, c]) => ({key, name: c?.name || key, subs: c?.subs || []}));
    this.selected.clear();
    this.count.textContent = String(this.items.length);
    this.render();
  }

  render() {
    this.window?.destroy();
    this.window = null;
    if (!this.items.length) {
      this.body.replaceChildren(h('p', {class: 'hist-empty'}, '没有未分类的元件'));
      return;
    }
    const bulk = target_picker(this.tree, '批量归入的');
    const bulk_button = h('button', {type: 'button', class: 'btn primary', disabled: true}, '归入所选');
    const picked = h('span', {class: 'uncat-picked'}, '未选择');
    const all = h('input', {type: 'checkbox', 'aria-label': '全选'});
    const index_of = (item, position) => (Number.isInteger(item.index) ? item.index : position);
    // Rows are built as they come into view; what the user chose in a row stays with its item.
    const built = new Map(); // position -> row element
    const chosen_targets = new Map(); // position -> {cat, sub}

    const refresh_selection = () => {
      const n = this.selected.size;
      picked.textContent = n ? `已选 ${n} 项` : '未选择';
      bulk_button.disabled = n === 0;
      all.checked = n > 0 && n === this.items.length;
      all.indeterminate = n > 0 && n < this.items.length;
    };
    all.addEventListener('change', () => {
      this.items.forEach((item, position) => {
        if (all.checked) this.selected.add(index_of(item, position));
        else this.selected.delete(index_of(item, position));
      });
      for (const tr of built.values()) tr.querySelector('td.pick input').checked = all.checked;
      refresh_selection();
    });
    bulk_button.addEventListener('click', () =>
      this.assign([...this.selected].sort((a, b) => a - b), bulk.cat.value, bulk.sub.value, bulk_button));

    const build_row = (position) => {
      const item = this.items[position];
      const index = index_of(item, position);
      const box = h('input', {type: 'checkbox', value: String(index), checked: this.selected.has(index),
        'aria-label': `选择 ${cell_text(item.name) || `第 ${position + 1} 项`}`});
      box.addEventListener('change', () => {
        if (box.checked) this.selected.add(index);
        else this.selected.delete(index);
        refresh_selection();
      });
      const own = target_picker(this.tree, `第 ${position + 1} 项的`);
      const kept = chosen_targets.get(position);
      if (kept) {
        own.cat.value = kept.cat;
        own.cat.dispatchEvent(new Event('change'));
        own.sub.value = kept.sub;
      }
      const remember = () => chosen_targets.set(position, {cat: own.cat.value, sub: own.sub.value});
      own.cat.addEventListener('change', remember);
      own.sub.addEventListener('change', remember);
      const go = h('button', {type: 'button', class: 'btn small'}, '归入');
      go.addEventListener('click', () => this.assign([index], own.cat.value, own.sub.value, go));
      const raw = cell_text(item.raw);
      const tr = h('tr', {dataset: {index: String(index)}, class: this.targets?.has(index) ? 'is-target' : null},
        h('td', {class: 'pick'}, box),
        COLUMNS.map((c) => h('td', {class: c.num ? 'num' : 'wrap'}, cell_text(item[c.key]) || '—')),
        h('td', {class: 'raw', title: raw}, raw || '—'),
        h('td', {class: 'uncat-target'}, own.cat, own.sub, go));
      tr.qb_position = position;
      built.set(position, tr);
      return tr;
    };

    const tbody = h('tbody');
    this.body.replaceChildren(
      h('div', {class: 'uncat-bulk'}, picked, bulk.cat, bulk.sub, bulk_button),
      h('div', {class: 'table-wrap'}, h('table', {class: 'hist-table uncat-table'},
        h('thead', {}, h('tr', {},
          h('th', {class: 'pick'}, all),
          COLUMNS.map((c) => h('th', {class: c.num ? 'num' : ''}, c.label)),
          h('th', {}, '来源描述'),
          h('th', {}, '归入'))),
        tbody)));
    this.window = row_window({
      body: tbody,
      count: () => this.items.length,
      row: (position) => built.get(position) || build_row(position),
      release: (tr) => built.delete(tr.qb_position),
    });
    this.window.update();
    refresh_selection();
    const first = this.items.findIndex((item, position) => this.targets?.has(index_of(item, position)));
    if (first >= 0) requestAnimationFrame(() => this.window?.show(first, 'center'));
  }

  // Where the moved items can now be found: the subcategory's table, filtered to the item when
  // there is one.
  show_done(subcat, cat_key, arrived, moved) {
    const params = {sub: subcat, cat: cat_key};
    if (arrived.length === 1 && cell_text(arrived[0].name)) params.find = cell_text(arrived[0].name);
    const href = `#/categories?${new URLSearchParams(params)}`;
    this.done.replaceChildren(`已将 ${moved} 项归入「${subcat}」。`,
      h('a', {href}, arrived.length === 1 ? '在子分类中查看' : '查看该子分类'));
    this.done.hidden = false;
  }

  async assign(indices, cat_key, subcat, button) {
    if (!indices.length) {
      toast('请先选择要归类的元件', 'error');
      return;
    }
    if (!cat_key || !subcat) {
      toast('请选择分类和子分类', 'error');
      return;
    }
    const chosen = this.items.filter((item, position) =>
      indices.includes(Number.isInteger(item.index) ? item.index : position));
    const invalid = chosen.filter((item) => !is_positive_stored(item.qty));
    if (invalid.length) {
      const names = invalid.slice(0, 5).map((item) => `「${cell_text(item.name) || '未命名'}」`).join('、');
      const ok = await confirm_dialog({
        title: '数量无效',
        message: [
          `所选元件中有 ${invalid.length} 项的数量为空或不是正数：${names}${invalid.length > 5 ? ' 等' : ''}。`,
          `归类后它们会从未分类中移除，但不会写入「${subcat}」（只保留在撤回快照中，可在「历史」页撤回）。`,
          '确定仍要归入吗？',
        ],
        confirm: '仍然归入',
        danger: true,
      });
      if (!ok) return;
    }
    await with_busy(button, async () => {
      let result;
      try {
        result = await api.post('/api/unclassified/assign', {indices, cat_key, subcat});
      } catch {
        return; // the client has shown the system's message
      }
      const moved = result?.moved ?? indices.length;
      toast(`已将 ${moved} 项归入「${subcat}」`, 'success');
      this.show_done(subcat, cat_key, chosen.filter((item) => is_positive_stored(item.qty)), moved);
      await this.load();
    });
  }
}
