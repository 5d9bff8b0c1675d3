// Helpers shared by the inventory pages (home, categories, search): links into a subcategory's
// table, cell text and the reading of quantities as people type them.

import {qty_value} from '../quantity.js';
import {h} from '../ui.js';

// Hash of a subcategory table. `row` (0-based) opens that exact row, `rows` (a list) several;
// `find` (+ optional `qty`) picks rows by name where the answer carries no row number.
export function table_link({sub, cat, row, rows, find, qty}) {
  const query = new URLSearchParams();
  if (cat) query.set('cat', cat);
  query.set('sub', sub);
  if (row !== undefined && row !== null) query.set('row', String(row));
  if (rows?.length) query.set('rows', rows.join(','));
  if (find) query.set('find', String(find));
  if (find && qty !== undefined && qty !== null && qty !== '') query.set('qty', String(qty));
  return `#/categories?${query}`;
}

// Full-width forms of what a quantity may be typed with: digits, separators, sign and point.
const FULL_WIDTH_FORMS = /[\uFF10-\uFF19\uFF0C\uFF0E\uFF0B\u3000]/g;
// Piece counts only: a unit such as 盘 (reel) or 包 (bag) holds many pieces, so a number in front
// of it is not the stock count and stays for the user to decide.
const PIECE_UNIT = /^(.*?\d)\s*(个|只|颗|片|件|枚|粒|pcs|pc|ea|pieces)\.?$/i;
const GROUPED = /^\d{1,3}(?:[,\s'’]\d{3})+(?:\.\d+)?$/;

// A quantity as people type it (1,000 · 1 000 · 10个 · 10pcs · full-width １０) as the plain
// number text the table stores, or null when the text is already plain or cannot be read as a
// positive number. Only unambiguous forms are rewritten: 1,5 stays as typed.
export function typed_quantity(text) {
  const typed = cell_text(text).trim();
  if (!typed || /^\d+(\.\d+)?$/.test(typed)) return null;
  let value = typed
    .replace(FULL_WIDTH_FORMS, (c) => (c === '\u3000' ? ' ' : String.fromCharCode(c.charCodeAt(0) - 0xfee0)))
    .replace(/\s+/g, ' ')
    .trim();
  const unit = PIECE_UNIT.exec(value);
  if (unit) value = unit[1].trim();
  if (GROUPED.test(value)) value = value.replace(/[,\s'’]/g, '');
  const number = qty_value(value);
  if (!(number > 0) || !Number.isFinite(number) || String(number) === typed) return null;
  return String(number);
}

export function cell_text(value) {
  return value === null || value === undefined ? '' : String(value);
}


// The item fields as the store names them, in the store's column order.
const ITEM_LABELS = {
  name: '名称/型号', brand: '品牌', package: '封装', qty: '数量', location: '库位', subcat: '子分类',
  spec: '规格参数', datasheet: '数据手册', note: '备注',
};

// Column descriptions {key, label, ...} for the item fields `keys`; `extra` adds to (or renames)
// a column by key, e.g. {qty: {num: true}}.
export function item_columns(keys, extra = {}) {
  return keys.map((key) => ({key, label: ITEM_LABELS[key], ...(extra[key] || {})}));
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
