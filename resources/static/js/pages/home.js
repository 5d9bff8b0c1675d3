// 首页: statistics, items per category, the low-stock list with its threshold, the items last
// added or changed and the latest table changes. Every item links to its row in the table page.

import {api, with_query} from '../api.js';
import {failure_card, h, loading_note} from '../ui.js';
import {format_count} from '../quantity.js';
import {cell_text, table_link} from '../shared/inventory_common.js';
import {row_window} from '../shared/row_window.js';

const THRESHOLD_KEY = 'quillbin.lowstock_threshold';
const DEFAULT_THRESHOLD = 10;
const CHART_BARS = 14;
const SVG_NS = 'http://www.w3.org/2000/svg';

const ACTION_KIND = {存入: 'in', 新增: 'in', 清空: 'out', 删除: 'out', 修改: 'edit'};

function svg(tag, attrs, ...children) {
  const el = document.createElementNS(SVG_NS, tag);
  for (const [key, value] of Object.entries(attrs || {})) el.setAttribute(key, String(value));
  for (const child of children) {
    if (child !== null && child !== undefined) el.append(child);
  }
  return el;
}

function stored_threshold() {
  const value = Number.parseInt(localStorage.getItem(THRESHOLD_KEY) ?? '', 10);
  return Number.isInteger(value) ? value : DEFAULT_THRESHOLD;
}

export async function mount(root) {
  root.append(loading_note('正在读取库存统计…'));
  const threshold = stored_threshold();
  let dashboard;
  let overview;
  let low;
  try {
    [dashboard, overview, low] = await Promise.all([
      api.get('/api/dashboard'),
      api.get('/api/overview'),
      api.get(with_query('/api/lowstock', {threshold})),
    ]);
  } catch (err) {
    root.replaceChildren(failure_card('无法读取库存统计', err));
    return null;
  }
  const empty = dashboard.stats.items === 0;
  const lowstock = lowstock_card(low);
  root.replaceChildren(
    stats_card(dashboard.stats, overview.cards.find((c) => c.key === 'unclassified')?.count || 0),
    empty ? empty_card() : chart_card(overview, dashboard.stats),
    h('div', {class: 'inv-columns'}, lowstock.element, recent_card(dashboard.recent_items)),
    activity_card(dashboard.logs),
  );
  lowstock.placed();
  return () => lowstock.destroy();
}

function stats_card(stats, unclassified) {
  const top = stats.top_subcat;
  const tile = (key, label, value, extra) =>
    h('div', {class: 'inv-stat', dataset: {stat: key}},
      h('span', {class: 'inv-stat-label'}, label),
      h('span', {class: 'inv-stat-value'}, value),
      extra ? h('span', {class: 'inv-stat-extra'}, extra) : null);
  return h('section', {class: 'card inv-stats'},
    tile('categories', '分类', format_count(stats.categories)),
    tile('subcats', '子分类', format_count(stats.subcats)),
    tile('items', '物料条目', format_count(stats.items),
      unclassified ? `含未分类 ${format_count(unclassified)} 条` : null),
    tile('total_qty', '库存总数（件）', format_count(stats.total_qty)),
    tile('top_subcat', '物料最多的子分类',
      top ? h('a', {href: table_link({sub: top.name})}, top.name) : '—',
      top ? `${format_count(top.count)} 条` : null));
}

function empty_card() {
  return h('section', {class: 'card inv-empty'},
    h('h2', {}, '还没有任何物料'),
    h('p', {class: 'hint'},
      '可在「导入」页批量录入，或在「分类」中打开一个子分类，逐条添加物料。'),
    h('div', {class: 'row'},
      h('a', {class: 'btn primary', href: '#/import'}, '去导入'),
      h('a', {class: 'btn', href: '#/categories'}, '浏览分类')));
}

// Horizontal bars, longest first; beyond CHART_BARS categories the rest share one bar, so that a
// full taxonomy stays readable. The unclassified bar stays last and leads to its own page.
function chart_card(overview, stats) {
  const sorted = overview.cards.filter((c) => c.key !== 'unclassified').sort((a, b) => b.count - a.count);
  const cards = sorted.slice(0, CHART_BARS);
  const rest = sorted.slice(CHART_BARS);
  if (rest.length) {
    cards.push({key: 'rest', name: `其余 ${rest.length} 个分类`, count: rest.reduce((n, c) => n + c.count, 0)});
  }
  const uncat = overview.cards.find((c) => c.key === 'unclassified');
  if (uncat) cards.push(uncat);

  const label_w = 190;
  const bar_w = 400;
  const row_h = 26;
  const width = label_w + bar_w + 70;
  const height = cards.length * row_h + 4;
  const max = Math.max(1, ...cards.map((c) => c.count));
  const chart = svg('svg', {
    class: 'inv-chart',
    viewBox: `0 0 ${width} ${height}`,
    role: 'img',
    'aria-label': '各分类物料条目数',
    style: `max-width:${width}px`,
  });
  cards.forEach((card, i) => {
    const y = i * row_h + 2;
    const w = Math.max(2, (card.count / max) * bar_w);
    const href = {unclassified: '#/unclassified', rest: '#/categories'}[card.key] ??
      `#/categories?cat=${encodeURIComponent(card.key)}`;
    const extra = card.key === 'unclassified' || card.key === 'rest' ? ` ${card.key}` : '';
    chart.append(svg('a', {href, class: `inv-bar${extra}`, 'data-key': card.key},
      svg('title', {}, `${card.name}：${card.count} 条`),
      svg('rect', {class: 'inv-bar-hit', x: 0, y, width, height: row_h}),
      svg('text', {class: 'inv-bar-label', x: label_w - 10, y: y + row_h / 2, 'text-anchor': 'end',
        'dominant-baseline': 'central'}, card.name),
      svg('rect', {class: 'inv-bar-fill', x: label_w, y: y + 5, width: w, height: row_h - 10, rx: 3}),
      svg('text', {class: 'inv-bar-count', x: label_w + w + 8, y: y + row_h / 2,
        'dominant-baseline': 'central'}, String(card.count))));
  });
  // The bars add up to more than the items when a subcategory is listed under several categories
  // (磁珠 under 电感 and EMI): say so with both figures rather than show two different totals.
  const repeated = overview.total - stats.items;
  return h('section', {class: 'card'},
    h('h2', {}, '各分类物料数', h('span', {class: 'badge', id: 'inv-chart-total'},
      `共 ${format_count(stats.items)} 条`)),
    chart,
    h('p', {class: 'hint'}, repeated > 0
      ? `同时属于多个分类的子分类在每个分类下各计一次，因此各条相加为 ${format_count(overview.total)}，比物料条目多 ${format_count(repeated)}。`
      : '同时属于多个分类的子分类在每个分类下各计一次。'));
}

// A large stock can have tens of thousands of items under the threshold: the list keeps them as
// data and builds only the rows in and near its frame.
function lowstock_card(initial) {
  const input = h('input', {type: 'number', id: 'inv-threshold', step: 1, value: initial.threshold,
    'aria-label': '低库存阈值'});
  const body = h('div', {class: 'inv-low-body'});
  let rows = null;
  const show = (answer) => {
    input.value = answer.threshold;
    rows?.destroy();
    rows = null;
    const items = answer.items;
    if (!items.length) {
      body.replaceChildren(h('p', {class: 'inv-none'}, '没有低于阈值的物料。'));
      return;
    }
    const list = h('ul', {class: 'inv-rows'});
    body.replaceChildren(h('div', {class: 'inv-list'}, list));
    rows = row_window({body: list, count: () => items.length, row: (i) => lowstock_row(items[i])});
    rows.update();
  };
  let seq = 0;
  const reload = async () => {
    const mine = ++seq;
    const threshold = input.value.trim();
    try {
      const answer = await api.get(with_query('/api/lowstock', {threshold}));
      if (mine !== seq) return;
      localStorage.setItem(THRESHOLD_KEY, String(answer.threshold));
      show(answer);
    } catch {
      // the client has shown the message; the previous list stays
    }
  };
  input.addEventListener('change', reload);
  show(initial);
  const element = h('section', {class: 'card inv-low'},
    h('h2', {}, '低库存提醒'),
    h('div', {class: 'row inv-threshold'},
      h('label', {for: 'inv-threshold'}, '数量低于'), input, h('span', {}, '件时提醒')),
    h('p', {class: 'hint'}, '单片机类固定按 2 件提醒，工具类不提醒。'),
    body);
  return {
    element,
    // once in the document, where the frame can be measured
    placed: () => rows?.update(),
    destroy: () => {
      seq += 1;
      rows?.destroy();
    },
  };
}

function lowstock_row(item) {
  return h('li', {},
    h('a', {class: 'inv-item', href: table_link({sub: item.subcat, cat: item.owner,
      find: item.name === '(未命名)' ? '' : item.name, qty: item.qty})},
      h('span', {class: 'inv-item-name'}, item.name),
      h('span', {class: 'inv-item-sub'}, item.subcat),
      h('span', {class: `inv-qty${item.qty <= 0 ? ' zero' : ''}`},
        `${format_count(item.qty)} / ${item.threshold}`)));
}

function recent_card(items) {
  return h('section', {class: 'card inv-recent'},
    h('h2', {}, '最近物料'),
    h('p', {class: 'hint'}, '最近新增或数量有变动的物料，最新的在前。'),
    items.length
      ? h('ul', {class: 'inv-list'}, items.map((item) =>
          h('li', {},
            h('a', {class: 'inv-item', href: Number.isInteger(item.row)
              ? table_link({sub: item.subcat, row: item.row})
              : table_link({sub: item.subcat, find: item.name === '(未命名)' ? '' : item.name, qty: item.qty})},
              h('span', {class: 'inv-item-name'}, item.name,
                item.brand ? h('span', {class: 'inv-brand'}, item.brand) : null),
              h('span', {class: 'inv-item-sub'},
                item.subcat, item.location ? ` · ${cell_text(item.location)}` : ''),
              h('span', {class: 'inv-qty'}, cell_text(item.qty))))))
      : h('p', {class: 'inv-none'}, '暂无物料。'));
}

function activity_card(logs) {
  const delta = (n) => (n > 0 ? `+${format_count(n)}` : format_count(n));
  return h('section', {class: 'card inv-activity'},
    h('h2', {}, '最近操作'),
    logs.length
      ? h('ul', {class: 'inv-log'}, logs.map((entry) =>
          h('li', {},
            h('time', {}, cell_text(entry.time)),
            h('span', {class: `inv-action ${ACTION_KIND[entry.action] || 'edit'}`}, cell_text(entry.action)),
            h('a', {href: table_link({sub: entry.subcat})}, cell_text(entry.subcat)),
            h('span', {class: 'inv-log-rows'}, `${entry.old} → ${entry.new} 行`),
            h('span', {class: `inv-delta${entry.qty_delta > 0 ? ' up' : entry.qty_delta < 0 ? ' down' : ''}`},
              `数量 ${delta(entry.qty_delta)}`))))
      : h('p', {class: 'inv-none'}, '还没有操作记录。'));
}
