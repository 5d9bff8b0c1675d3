// Column widths of an editable item table: each column as wide as its longest text within limits
// of its own, so that short columns (brand, package, subcategory) are not cut while empty ones
// (datasheet, note) give their room away; a grip on each header edge lets the user resize, and
// the widths the user chose are remembered per table in this browser.

import {h} from '../ui.js';

const STORE_PREFIX = 'quillbin.columns.';

// Limits in rem per field key: [narrowest, widest]. Text longer than the widest shows in full on
// hover (the cell's title).
const LIMITS = {
  name: [5, 18],
  brand: [4, 14],
  package: [4, 10],
  qty: [3.5, 6],
  location: [4, 8],
  subcat: [5, 14],
  spec: [6, 22],
  datasheet: [5, 16],
  note: [4, 16],
};
const DEFAULT_LIMITS = [4, 16];
// When the fitted columns are wider than the frame, these give room first, in this order: empty
// columns down to SQUEEZED_REM (their header then ends in an ellipsis and shows on hover), then
// long free text down to its narrowest. Brand, package and subcategory never give room.
const GIVES_ROOM = ['datasheet', 'note', 'spec', 'name', 'location'];
const SQUEEZED_REM = 3.5;
const GRIP_MIN_REM = 3;

function rem() {
  return Number.parseFloat(getComputedStyle(document.documentElement).fontSize) || 15;
}

function stored(key) {
  try {
    const value = JSON.parse(localStorage.getItem(STORE_PREFIX + key) || 'null');
    return value && typeof value === 'object' ? value : {};
  } catch {
    return {};
  }
}

function store(key, widths) {
  try {
    if (Object.keys(widths).length) localStorage.setItem(STORE_PREFIX + key, JSON.stringify(widths));
    else localStorage.removeItem(STORE_PREFIX + key);
  } catch {
    // private mode or a full store: the widths last for this visit only
  }
}

// Sizes the columns of `table` (whose header cells for fields carry data-key) and adds resize
// grips. `texts(key)` gives the texts of a column; `key` names the table for the memory.
// Answers {fit()} to size again after the rows changed (user-chosen widths stay).
export function sized_columns(table, {key, texts}) {
  const heads = [...table.tHead.rows[0].cells];
  const cols = heads.map(() => h('col'));
  table.prepend(h('colgroup', {}, cols));
  table.classList.add('has-sized-columns');
  const chosen = stored(key);
  const canvas = document.createElement('canvas').getContext('2d');

  // Computed styles leave the `font` shorthand empty; the canvas needs it spelled out.
  const font_of = (el) => {
    const cs = getComputedStyle(el);
    return `${cs.fontStyle} ${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
  };
  const measure = (text, font) => {
    canvas.font = font;
    return canvas.measureText(text).width;
  };

  // Width a cell needs around its text: its padding and border (a cell being edited holds an
  // input of the same outer size, so a shown cell stands for both).
  const sample_cell = (field = null) =>
    table.tBodies[0]?.querySelector(`td${field ? `[data-key="${field}"]` : '[data-key]'}:not(.is-editing)`);
  const chrome = () => {
    const cell = sample_cell();
    if (!cell) return 1.4 * rem();
    const b = getComputedStyle(cell);
    return ['paddingLeft', 'paddingRight', 'borderLeftWidth', 'borderRightWidth']
      .reduce((sum, p) => sum + Number.parseFloat(b[p]), 0) + 4;
  };

  const fitted = () => {
    const around = chrome();
    return heads.map((th) => {
    const field = th.dataset.key;
    if (!field) return null;
    if (chosen[field]) return chosen[field];
    const font = font_of(sample_cell(field) || th);
    const head_style = getComputedStyle(th);
    const head = measure(th.textContent, font_of(th)) +
      Number.parseFloat(head_style.paddingLeft) + Number.parseFloat(head_style.paddingRight) + 8;
    let longest = 0;
    for (const text of texts(field)) {
      if (text) longest = Math.max(longest, measure(text, font));
    }
    const [low, high] = LIMITS[field] || DEFAULT_LIMITS;
    const wanted = Math.max(head, longest ? longest + around : 0);
    return Math.round(Math.min(high * rem(), Math.max(low * rem(), wanted)));
    });
  };

  const squeeze = (list, excess) => {
    for (const field of GIVES_ROOM) {
      if (excess <= 0) break;
      const i = heads.findIndex((th) => th.dataset.key === field);
      if (i < 0 || chosen[field]) continue;
      const empty = !texts(field).some(Boolean);
      const floor = Math.round((empty ? SQUEEZED_REM : (LIMITS[field] || DEFAULT_LIMITS)[0]) * rem());
      const give = Math.max(0, Math.min(excess, list[i] - floor));
      list[i] -= give;
      excess -= give;
    }
  };

  const apply = () => {
    const list = fitted();
    heads.forEach((th, i) => {
      // the narrow fixed columns (check box, row number, buttons) keep their content's width
      if (list[i] === null) list[i] = Math.ceil(th.getBoundingClientRect().width) || 40;
      if (th.dataset.key) th.title = th.textContent;
    });
    const room = table.parentElement.clientWidth;
    const total = list.reduce((a, b) => a + b, 0);
    if (total > room) squeeze(list, total - room);
    list.forEach((w, i) => {
      cols[i].style.width = `${w}px`;
    });
    table.style.width = `${list.reduce((a, b) => a + b, 0)}px`;
  };

  heads.forEach((th, i) => {
    const field = th.dataset.key;
    if (!field) return;
    const grip = h('span', {class: 'col-grip', role: 'separator', 'aria-orientation': 'vertical',
      title: '拖动调整列宽，双击恢复自动宽度'});
    grip.addEventListener('pointerdown', (event) => {
      event.preventDefault();
      grip.setPointerCapture(event.pointerId);
      const start_x = event.clientX;
      const start_w = cols[i].getBoundingClientRect().width;
      const table_w = table.getBoundingClientRect().width;
      table.classList.add('is-resizing');
      const move = (e) => {
        const w = Math.round(Math.max(GRIP_MIN_REM * rem(), start_w + e.clientX - start_x));
        cols[i].style.width = `${w}px`;
        table.style.width = `${Math.round(table_w - start_w + w)}px`;
        chosen[field] = w;
      };
      const up = () => {
        grip.removeEventListener('pointermove', move);
        table.classList.remove('is-resizing');
        store(key, chosen);
      };
      grip.addEventListener('pointermove', move);
      grip.addEventListener('pointerup', up, {once: true});
      grip.addEventListener('pointercancel', up, {once: true});
    });
    grip.addEventListener('dblclick', () => {
      delete chosen[field];
      store(key, chosen);
      apply();
    });
    th.append(grip);
  });

  // Fixed layout needs the widths before the first paint of a long table.
  table.style.tableLayout = 'auto';
  apply();
  table.style.tableLayout = '';
  return {fit: apply};
}
