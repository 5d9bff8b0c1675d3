// The lines of a rules parse that gave no item, listed under the review table with the reason the
// service gave (no part number or value, not fitted, header or total line). The user can add any of
// them to the review as it stands: the whole line becomes the name, to be edited there.

import {h} from '../ui.js';
import {format_count} from '../quantity.js';

// `lines`: [{line, reason}] as the service answers them (an entry may bring the `item` to add);
// `on_add(item)` puts one into the review.
// The photo page lists its unread photos the same way, under its own words (`words`).
const LINE_WORDS = {
  title: '没有解析出元件的行',
  hint: '这些行没有写入上面的表格。需要的话可按原文添加，再在表格里修改。',
  unit: '行',
};

export function dropped_lines_list(lines, on_add, words = LINE_WORDS) {
  const list = h('ul', {class: 'imp-unread-list'});
  const count = h('span', {class: 'badge'});
  const section = h('div', {class: 'imp-unread', id: 'imp-unread'},
    h('h3', {}, words.title, count),
    h('p', {class: 'hint'}, words.hint),
    list);
  const refresh = () => {
    count.textContent = `${format_count(list.children.length)} ${words.unit}`;
    section.hidden = list.children.length === 0;
  };
  for (const entry of lines) {
    const line = String(entry?.line ?? '');
    const add = h('button', {type: 'button', class: 'btn small'}, '按原文添加');
    const row = h('li', {class: 'imp-unread-line'},
      h('span', {class: 'imp-unread-text'}, line),
      h('span', {class: 'imp-unread-reason'}, String(entry?.reason ?? '')),
      add);
    add.addEventListener('click', () => {
      on_add(entry?.item ?? {name: line, brand: '', package: '', qty: '10', qty_guessed: true, spec: '',
        cat_key: null, subcat: '', raw: line});
      row.remove();
      refresh();
    });
    list.append(row);
  }
  refresh();
  return section;
}
