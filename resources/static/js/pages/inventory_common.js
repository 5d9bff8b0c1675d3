// Helpers shared by the inventory pages (home, categories, search): links into a subcategory's
// table and the reading of quantity cells the way the service reads them.

import {h} from '../ui.js';

// Hash of a subcategory table. `row` (0-based) opens that exact row; `find` (+ optional `qty`)
// picks rows by name where the answer carries no row number (recent items, low stock).
export function table_link({sub, cat, row, find, qty}) {
  const query = new URLSearchParams();
  if (cat) query.set('cat', cat);
  query.set('sub', sub);
  if (row !== undefined && row !== null) query.set('row', String(row));
  if (find) query.set('find', String(find));
  if (find && qty !== undefined && qty !== null && qty !== '') query.set('qty', String(qty));
  return `#/categories?${query}`;
}

const FULL_WIDTH_DIGIT = /[\uFF10-\uFF19]/g;

// A quantity cell as a number (full-width digits allowed), or NaN when it is not one. The table
// save drops rows whose number is not positive, so the page warns about those before saving.
export function qty_value(cell) {
  if (cell === null || cell === undefined || cell === false) return NaN;
  if (typeof cell === 'number') return cell;
  const text = String(cell)
    .trim()
    .replace(FULL_WIDTH_DIGIT, (d) => String(d.charCodeAt(0) - 0xff10))
    .replace(/(\d)_(\d)/g, '$1$2');
  if (!/^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(text)) return NaN;
  return Number(text);
}

// Whole stock count of a cell as withdraw and the ledger read it: cut toward zero, 0 if unreadable.
export function qty_whole(cell) {
  const value = qty_value(cell);
  return Number.isFinite(value) ? Math.trunc(value) : 0;
}

export function cell_text(value) {
  return value === null || value === undefined ? '' : String(value);
}

export function format_count(value) {
  const number = Number(value);
  return Number.isFinite(number) ? number.toLocaleString('zh-CN') : cell_text(value);
}

// Mounts the current page afresh through the shell's router, so that the new mount's cleanup
// (the unsaved-changes guard of a table) is the one the shell runs on leaving.
export function remount() {
  window.dispatchEvent(new HashChangeEvent('hashchange'));
}

// The card shown when the data of a page could not be read; the message is the service's own.
export function failure_card(title, err) {
  return h(
    'section',
    {class: 'card inv-failure'},
    h('h2', {}, title),
    h('p', {class: 'hint'}, err?.message || String(err)),
    h('button', {class: 'btn', type: 'button', onclick: remount}, '重试'),
  );
}

// Wraps every case-insensitive occurrence of `needle` in `text` in <mark>.
export function marked(text, needle) {
  const value = cell_text(text);
  const query = needle.trim().toLowerCase();
  if (!query) return value;
  const lower = value.toLowerCase();
  // lower-casing can change lengths outside the common scripts; then show the text unmarked
  if (lower.length !== value.length) return value;
  const parts = [];
  let from = 0;
  for (let at = lower.indexOf(query); at >= 0; at = lower.indexOf(query, from)) {
    if (at > from) parts.push(value.slice(from, at));
    parts.push(h('mark', {}, value.slice(at, at + query.length)));
    from = at + query.length;
  }
  if (from < value.length) parts.push(value.slice(from));
  return parts;
}
