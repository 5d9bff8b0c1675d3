// 搜索: one query over every table (name, brand, package, specification, … and the category and
// subcategory labels). The query lives in the address (#/search?q=…) so that going back from a
// table returns to the same results; each result opens its row in the table page.

import {api, with_query} from '../api.js';
import {h} from '../ui.js';
import {format_count} from '../quantity.js';
import {cell_text, item_columns, marked, table_link} from '../shared/inventory_common.js';

const TYPING_PAUSE_MS = 350;

const COLUMNS = item_columns(['name', 'brand', 'package', 'qty', 'location', 'spec']);

export function mount(root, ctx, query) {
  const input = h('input', {type: 'search', id: 'inv-search', placeholder: '型号、品牌、封装、规格、库位或分类名…',
    autocomplete: 'off', spellcheck: 'false', 'aria-label': '搜索内容', value: query?.get('q') || ''});
  const button = h('button', {type: 'submit', class: 'btn primary'}, '搜索');
  const summary = h('p', {class: 'hint inv-search-summary', role: 'status'});
  const results = h('div', {class: 'inv-search-results'});

  let controller = null;
  let timer = null;

  const run = async () => {
    clearTimeout(timer);
    const q = input.value.trim();
    history.replaceState(null, '', q ? `#/search?q=${encodeURIComponent(q)}` : '#/search');
    controller?.abort();
    if (!q) {
      controller = null;
      summary.textContent = '';
      results.replaceChildren(h('p', {class: 'inv-none'}, '输入关键词查找全部库存；分类或子分类的名称会列出其中所有物料。'));
      return;
    }
    const mine = new AbortController();
    controller = mine;
    button.classList.add('is-busy');
    try {
      const answer = await api.get(with_query('/api/search', {q}), {signal: mine.signal});
      if (controller !== mine) return;
      show(answer, q);
    } catch (err) {
      if (err?.name === 'AbortError' || controller !== mine) return;
      summary.textContent = '';
      results.replaceChildren(h('p', {class: 'inv-message'}, err.message));
    } finally {
      if (controller === mine) button.classList.remove('is-busy');
    }
  };

  const show = (answer, q) => {
    const total = answer.total ?? answer.items.length;
    summary.textContent = total > answer.items.length
      ? `共找到 ${format_count(total)} 条，显示前 ${answer.items.length} 条；请输入更具体的关键词。`
      : `共找到 ${format_count(total)} 条。`;
    if (!answer.items.length) {
      results.replaceChildren(h('p', {class: 'inv-none'}, `没有找到与「${q}」相关的物料。`));
      return;
    }
    results.replaceChildren(h('div', {class: 'inv-table-wrap'},
      h('table', {class: 'inv-table inv-results'},
        h('thead', {}, h('tr', {}, COLUMNS.map((c) => h('th', {}, c.label)), h('th', {}, '位置'))),
        h('tbody', {}, answer.items.map((item) => {
          const href = table_link({sub: item.subcat, row: item.row});
          return h('tr', {},
            COLUMNS.map((c) => h('td', {},
              c.key === 'name'
                ? h('a', {href, class: 'inv-result-link'}, cell_text(item.name) ? marked(item.name, q) : '(未命名)')
                : marked(cell_text(item[c.key]), q))),
            h('td', {class: 'inv-where'},
              h('a', {href}, marked(item.category, q), ' › ', marked(item.subcat, q), ` · 第 ${item.row + 1} 行`)));
        })))));
  };

  const form = h('form', {class: 'row inv-search-form', role: 'search', onsubmit: (event) => {
    event.preventDefault();
    run();
  }}, h('div', {class: 'grow'}, input), button);
  input.addEventListener('input', () => {
    clearTimeout(timer);
    timer = setTimeout(run, TYPING_PAUSE_MS);
  });

  root.append(h('section', {class: 'card'}, h('h2', {}, '全局搜索'), form, summary, results));
  run();
  input.focus();
  return () => {
    clearTimeout(timer);
    controller?.abort();
  };
}
