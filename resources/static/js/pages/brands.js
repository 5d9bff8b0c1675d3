// 品牌: the makers in stock, computed by the service from the brand column of every table.
//   #/brands               the brand list with a filter and a sort order
//   #/brands?brand=NAME    that brand's rows below the list, each linking to its table row
// The chosen brand lives in the address so that going back from a table returns to it.

import {api, with_query} from '../api.js';
import {failure_card, h, loading_note, toast, with_busy} from '../ui.js';
import {format_count} from '../quantity.js';
import {cell_text, item_columns, table_link} from '../shared/inventory_common.js';

const SORTS = [
  {value: 'qty', label: '按总件数', compare: (a, b) => b.total_qty - a.total_qty || b.count - a.count},
  {value: 'count', label: '按条目数', compare: (a, b) => b.count - a.count || b.total_qty - a.total_qty},
  {value: 'name', label: '按品牌名', compare: (a, b) => a.brand.localeCompare(b.brand, 'zh-CN')},
];

// The brand column shows how this item writes the brand.
const DETAIL_COLUMNS = item_columns(['name', 'brand', 'package', 'qty', 'location', 'spec'],
  {brand: {label: '写法'}});

function stat(label, value) {
  return h('div', {class: 'inv-stat'}, h('span', {class: 'inv-stat-label'}, label),
    h('span', {class: 'inv-stat-value'}, format_count(value)));
}

// Text the filter looks in: every name of the brand, its categories, samples and business.
function haystack(b) {
  return [b.brand, ...b.aliases, ...b.owners, ...b.subcats, ...b.samples, b.business].join('\n').toLowerCase();
}

// Saves the answer of a download endpoint under the name the service gives it.
async function download(path, fallback_name) {
  const response = await fetch(path);
  if (!response.ok) {
    let message = `下载失败（HTTP ${response.status}）`;
    try {
      message = (await response.json()).error || message;
    } catch {
      // not JSON: keep the status text
    }
    throw new Error(message);
  }
  const disposition = response.headers.get('Content-Disposition') || '';
  const match = /filename\*=UTF-8''([^;]+)/.exec(disposition);
  const name = match ? decodeURIComponent(match[1]) : fallback_name;
  const url = URL.createObjectURL(await response.blob());
  const link = h('a', {href: url, download: name, hidden: true});
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
  return name;
}

export async function mount(root, ctx, query) {
  const chosen = query?.get('brand') || '';
  root.append(loading_note('正在汇总品牌…'));
  let data;
  try {
    data = await api.get('/api/brands');
  } catch (err) {
    root.replaceChildren(failure_card('无法读取品牌库', err));
    return null;
  }
  const page = new BrandsPage(data, chosen);
  root.replaceChildren(page.element);
  if (chosen) await page.show_detail(chosen);
  return () => page.close();
}

class BrandsPage {
  constructor(data, chosen) {
    this.brands = data.brands || [];
    this.texts = new Map(this.brands.map((b) => [b, haystack(b)]));
    this.chosen = chosen;
    this.controller = null;

    const stats = data.stats || {};
    this.filter = h('input', {type: 'search', id: 'brand-filter', placeholder: '筛选品牌、别名、分类或型号…',
      autocomplete: 'off', spellcheck: 'false', 'aria-label': '筛选品牌'});
    this.filter.addEventListener('input', () => this.render_list());
    this.sort = h('select', {id: 'brand-sort', 'aria-label': '排序'},
      SORTS.map((s) => h('option', {value: s.value}, s.label)));
    this.sort.addEventListener('change', () => this.render_list());
    this.summary = h('p', {class: 'hint', role: 'status'});
    this.list = h('div', {class: 'brand-list'});
    this.detail = h('div', {id: 'brand-detail'});
    this.catalog_path = h('p', {class: 'hint brand-catalog-path', id: 'brand-catalog-path'});

    const export_button = h('button', {type: 'button', class: 'btn', id: 'brand-export'}, '下载汇总表');
    export_button.addEventListener('click', () => with_busy(export_button, async () => {
      try {
        const name = await download('/api/brands/export', 'quillbin_品牌汇总.xlsx');
        toast(`已下载 ${name}`, 'success');
      } catch (err) {
        toast(err.message, 'error');
      }
    }));
    const catalog_button = h('button', {type: 'button', class: 'btn primary', id: 'brand-catalog'}, '生成品牌库');
    catalog_button.addEventListener('click', () => with_busy(catalog_button, async () => {
      let answer;
      try {
        answer = await api.post('/api/brands/catalog', {});
      } catch {
        return; // the client has shown the service's message
      }
      this.catalog_path.replaceChildren('品牌库已生成：', h('code', {}, answer.path));
      toast('品牌库已生成', 'success');
    }));

    this.element = h('div', {class: 'brands'},
      h('section', {class: 'card'},
        h('div', {class: 'row brand-head'}, h('h2', {class: 'grow'}, '品牌库'), export_button, catalog_button),
        h('p', {class: 'hint'},
          '由全部库存表的“品牌”列汇总而成；同一厂家的不同写法（如 FOJAN 与 FOJAN(富捷)、富捷）合并为一个品牌。',
          '“生成品牌库”在数据目录中写出 品牌库.xlsx，其中“业务”一列可在表格软件中修改，再次生成时保留。'),
        this.catalog_path,
        h('div', {class: 'inv-stats'}, stat('品牌', stats.brand_count ?? 0), stat('条目', stats.item_count ?? 0),
          stat('总件数', stats.total_qty ?? 0), stat('未填品牌的条目', stats.no_brand ?? 0))),
      h('section', {class: 'card'},
        h('div', {class: 'row brand-tools'}, h('div', {class: 'grow'}, this.filter), this.sort),
        this.summary, this.list),
      this.detail);
    this.render_list();
  }

  close() {
    this.controller?.abort();
  }

  render_list() {
    const needle = this.filter.value.trim().toLowerCase();
    const sort = SORTS.find((s) => s.value === this.sort.value) || SORTS[0];
    const shown = this.brands.filter((b) => !needle || this.texts.get(b).includes(needle));
    shown.sort(sort.compare);
    if (!this.brands.length) {
      this.summary.textContent = '';
      this.list.replaceChildren(h('p', {class: 'inv-none'}, '库存中还没有填写品牌的条目。'));
      return;
    }
    this.summary.textContent = needle
      ? `符合「${this.filter.value.trim()}」的品牌 ${shown.length} 个（共 ${this.brands.length} 个）。`
      : `共 ${this.brands.length} 个品牌。点击品牌查看它的全部条目。`;
    if (!shown.length) {
      this.list.replaceChildren(h('p', {class: 'inv-none'}, '没有符合条件的品牌。'));
      return;
    }
    this.list.replaceChildren(h('div', {class: 'inv-table-wrap brand-table-wrap'},
      h('table', {class: 'inv-table brand-table'},
        h('thead', {}, h('tr', {}, ['品牌', '条目', '件数', '覆盖分类', '型号示例', '业务'].map((t) => h('th', {}, t)))),
        h('tbody', {}, shown.map((b) => this.brand_row(b))))));
  }

  brand_row(b) {
    const link = h('a', {href: with_query('#/brands', {brand: b.brand}), class: 'brand-name'}, b.brand);
    link.addEventListener('click', (event) => {
      event.preventDefault();
      history.replaceState(null, '', with_query('#/brands', {brand: b.brand}));
      this.show_detail(b.brand);
    });
    return h('tr', {class: b.brand === this.chosen ? 'is-chosen' : null, dataset: {brand: b.brand}},
      h('td', {}, link, b.aliases.length ? h('div', {class: 'brand-aliases'}, '别名：', b.aliases.join(' / ')) : null),
      h('td', {class: 'num'}, format_count(b.count)),
      h('td', {class: 'num'}, format_count(b.total_qty)),
      h('td', {}, b.owners.join('、')),
      h('td', {class: 'brand-samples'}, b.samples.join(' / ')),
      h('td', {class: 'brand-business'}, b.business));
  }

  async show_detail(brand) {
    this.chosen = brand;
    for (const row of this.list.querySelectorAll('tr[data-brand]')) {
      row.classList.toggle('is-chosen', row.dataset.brand === brand);
    }
    this.controller?.abort();
    const mine = new AbortController();
    this.controller = mine;
    this.detail.replaceChildren(h('section', {class: 'card'}, loading_note(`正在读取「${brand}」的条目…`)));
    let answer;
    try {
      answer = await api.get(with_query('/api/brands/detail', {brand}), {signal: mine.signal});
    } catch (err) {
      if (err?.name === 'AbortError' || this.controller !== mine) return;
      this.detail.replaceChildren(failure_card(`无法读取「${brand}」`, err));
      return;
    }
    if (this.controller !== mine) return;
    const close = h('button', {type: 'button', class: 'btn', onclick: () => {
      this.chosen = '';
      history.replaceState(null, '', '#/brands');
      this.detail.replaceChildren();
      for (const row of this.list.querySelectorAll('tr.is-chosen')) row.classList.remove('is-chosen');
    }}, '收起');
    const items = answer.items || [];
    const card = h('section', {class: 'card brand-detail'},
      h('div', {class: 'row'}, h('h2', {class: 'grow'}, `${answer.brand} 的条目（${format_count(answer.count)}）`), close),
      answer.aliases?.length
        ? h('p', {class: 'hint'}, '同一品牌的其他写法：', answer.aliases.map((a) => h('span', {class: 'inv-chip'}, a)))
        : null,
      items.length
        ? h('div', {class: 'inv-table-wrap'},
          h('table', {class: 'inv-table brand-items'},
            h('thead', {}, h('tr', {}, h('th', {}, '分类 › 子分类'), DETAIL_COLUMNS.map((c) => h('th', {}, c.label)))),
            h('tbody', {}, items.map((item) => {
              const href = table_link({sub: item.subcat, row: item.table_row});
              return h('tr', {},
                h('td', {class: 'inv-where'}, h('a', {href}, item.owner ? `${item.owner} › ` : '', item.subcat,
                  ` · 第 ${item.table_row + 1} 行`)),
                DETAIL_COLUMNS.map((c) => h('td', {}, c.key === 'name'
                  ? h('a', {href, class: 'inv-result-link'}, cell_text(item.name) || '(未命名)')
                  : cell_text(item[c.key]))));
            }))))
        : h('p', {class: 'inv-none'}, `库存中没有品牌为「${answer.brand}」的条目。`));
    this.detail.replaceChildren(card);
    card.scrollIntoView({block: 'nearest'});
  }
}
