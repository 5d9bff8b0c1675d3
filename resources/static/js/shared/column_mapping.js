// The column-mapping step of the import and BOM pages: a table whose columns the service did not
// recognise comes back with its header, its first rows and a guess per column; the user picks what
// each column holds, and the same upload is read again with that mapping, which the service
// remembers for the next file with the same header. Also the report under a review: how many lines
// were read, how many gave items, and which were left out and why.

import {h} from '../ui.js';

export const ROLE_LABELS = [
  ['ignore', '（不使用）'],
  ['mpn', '型号（厂家料号）'],
  ['value', '数值 / 注释'],
  ['description', '描述 / 名称'],
  ['maker', '品牌 / 厂家'],
  ['package', '封装'],
  ['qty', '数量'],
  ['designators', '位号'],
  ['supplier_pn', '供应商料号'],
  ['supplier', '供应商'],
  ['dnp', '不贴标记'],
  ['location', '位置'],
  ['category', '分类'],
  ['spec', '规格参数'],
  ['note', '备注'],
];
const NAMING_ROLES = new Set(['mpn', 'value', 'description']);

// True when a failed parse answered with the mapping step.
export function needs_mapping(err) {
  return Boolean(err?.body?.needs_mapping && Array.isArray(err.body.columns));
}

// The step as a card. step: the 400 answer {error, columns, rows, roles}. on_apply(roles) reads the
// file again with the chosen roles and resolves when that is done (it shows its own failures).
export function mapping_card(step, on_apply, on_cancel) {
  const columns = step.columns || [];
  const guessed = Array.isArray(step.roles) ? step.roles : [];
  const selects = columns.map((name, i) => {
    const select = h('select', {class: 'map-role', id: `map-role-${i}`, 'aria-label': `第 ${i + 1} 列「${name || '无表头'}」的含义`},
      ROLE_LABELS.map(([value, label]) => h('option', {value}, label)));
    select.value = ROLE_LABELS.some(([value]) => value === guessed[i]) ? guessed[i] : 'ignore';
    return select;
  });
  const problem = h('p', {class: 'imp-parse-error', id: 'map-error', role: 'alert', hidden: true});
  const apply = h('button', {type: 'button', class: 'btn primary', id: 'map-apply'}, '按此读取');
  apply.addEventListener('click', async () => {
    const roles = selects.map((s) => s.value);
    if (!roles.some((r) => NAMING_ROLES.has(r))) {
      problem.textContent = '请至少为一列选择「型号」「数值 / 注释」或「描述 / 名称」';
      problem.hidden = false;
      return;
    }
    problem.hidden = true;
    apply.disabled = true;
    try {
      await on_apply(roles);
    } finally {
      apply.disabled = false;
    }
  });
  const cancel = h('button', {type: 'button', class: 'btn', id: 'map-cancel', onclick: on_cancel}, '取消');
  const head = h('tr', {}, columns.map((name, i) => h('th', {}, h('div', {class: 'map-col-name'}, name || `第 ${i + 1} 列`), selects[i])));
  const body = h('tbody', {}, (step.rows || []).map((row) =>
    h('tr', {}, columns.map((_, i) => h('td', {}, String(row[i] ?? ''))))));
  return h('section', {class: 'card map-card', id: 'map-card'},
    h('h2', {}, '选择各列的含义'),
    h('p', {class: 'hint'}, `${step.error || '没有认出这个表格的列'}。选好后，同样表头的文件下次会直接读取。`),
    h('div', {class: 'map-scroll'}, h('table', {class: 'map-table'}, h('thead', {}, head), body)),
    problem,
    h('div', {class: 'row'}, apply, cancel));
}

// The report of a read, as one line and the list of left-out lines (empty when there is none).
export function report_note(report) {
  if (!report || typeof report !== 'object') return null;
  const skipped = Array.isArray(report.skipped) ? report.skipped : [];
  const parts = [`读取 ${report.rows ?? 0} 行，得到 ${report.items ?? 0} 项`];
  if (report.blank) parts.push(`空行 ${report.blank}`);
  if (report.not_fitted) parts.push(`不贴装 ${report.not_fitted}`);
  const others = skipped.length - skipped.filter((s) => s.reason === '不贴装').length;
  if (others > 0) parts.push(`其他未读出 ${others}`);
  const repaired = Array.isArray(report.repaired_lines) ? report.repaired_lines : [];
  if (repaired.length) parts.push(`引号不成对、按原样读取的行：${repaired.join('、')}`);
  const summary = h('p', {class: 'hint imp-report', id: 'imp-report'}, parts.join('；') + '。');
  if (!skipped.length) return summary;
  const list = h('ul', {class: 'imp-skipped', id: 'imp-skipped'},
    skipped.map((s) => h('li', {}, `第 ${s.line} 行（${s.reason}）：${s.text}`)));
  return h('div', {}, summary, h('details', {}, h('summary', {}, `未生成条目的 ${skipped.length} 行`), list));
}
