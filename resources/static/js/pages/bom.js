// BOM: the path before a build. A BOM (pasted lines, .txt/.csv, .xlsx/.xls, EDA exports) is parsed
// by the fixed rules, reviewed, matched against the stock (exact candidates first, substitutes with
// their notes), one stock row chosen per line, and saved as a named list. A saved list is later
// prepared for N boards: per line needed / in stock / short, the shortage as a download for a
// distributor, and the whole build taken out in one batch withdraw (one ledger record, undoable
// from 历史).
//
// Bindings address stock rows by their position, which moves when rows above are removed; the
// service finds a moved row again by its name, brand, package and spec when the list is prepared,
// so the page always withdraws the rows the latest preparation reported.

import {api} from '../api.js';
import {confirm_dialog, form_dialog} from '../dialog.js';
import {row_window} from '../shared/row_window.js';
import {accept_drops, failure_card, h, loading_note, toast, with_busy} from '../ui.js';
import {format_count, qty_whole} from '../quantity.js';
import {cell_text} from '../shared/inventory_common.js';
import {mapping_card, needs_mapping} from '../shared/column_mapping.js';

const FILE_TYPES = ['.txt', '.csv', '.xlsx', '.xls'];
// Where the matcher read a line's kind, for the tooltip of its kind badge.
const kind_sources = {designator: '按位号判断', category: '按器件分类判断', footprint: '按封装判断', description: '按描述判断'};

// The item to save: what the matcher read from the line (designators, maker part number, supplier
// numbers) kept with it, so the saved list and its shortage export carry them even where the item
// held them only inside its raw text.
function with_line(item, line) {
  const out = {...(item || {})};
  if (line?.designators && !out.designators) out.designators = line.designators;
  if (line?.mpn && !out.mpn) out.mpn = line.mpn;
  if (line?.maker && !out.brand && !out.manufacturer) out.manufacturer = line.maker;
  if (line?.supplier_numbers?.length && !out.supplier_numbers) out.supplier_numbers = line.supplier_numbers;
  return out;
}

const FIELDS = [
  {key: 'name', label: '名称/型号/值', cls: 'w-name'},
  {key: 'package', label: '封装', cls: 'w-pkg'},
  {key: 'qty', label: '单板用量', cls: 'w-qty'},
  {key: 'spec', label: '规格参数', cls: 'w-spec'},
];

export async function mount(root) {
  const page = new BomPage(root);
  await page.start();
  return () => {
    page.gone = true;
    page.lines?.destroy();
  };
}

class BomPage {
  constructor(root) {
    this.root = root;
    this.gone = false;
    this.categories = []; // [{key, name}]
    this.work = h('div', {class: 'bom-work'}); // review and match cards
    this.lists = h('section', {class: 'card bom-lists', id: 'bom-lists'});
    this.prepared = h('div', {class: 'bom-prepared'});
  }

  async start() {
    this.root.append(this.build_source(), this.work, this.lists, this.prepared);
    await Promise.all([this.load_categories(), this.load_lists()]);
  }

  async load_categories() {
    try {
      const answer = await api.get('/api/unclassified', {quiet: true});
      this.categories = Object.entries(answer?.cat_tree || {}).map(([key, node]) => ({key, name: cell_text(node?.name) || key}));
    } catch {
      this.categories = []; // the category column then offers only 不指定
    }
  }

  // --- loading a BOM ------------------------------------------------------------------------------

  build_source() {
    const text = h('textarea', {
      id: 'bom-text',
      rows: 6,
      spellcheck: 'false',
      'aria-label': 'BOM 文本',
      placeholder: '每行一个物料，例如：\n2 0603 100nF 50V X7R\n4 0603 4K7 1%\n1 STM32F103C8T6 LQFP48',
    });
    const parse_text = h('button', {type: 'button', class: 'btn primary', id: 'bom-parse-text'}, '解析文本');
    parse_text.addEventListener('click', () =>
      with_busy(parse_text, async () => {
        const value = text.value.trim();
        if (!value) return toast('请先粘贴 BOM 内容', 'error');
        await this.read_bom((mapping) => api.post('/api/import_parse_rules', mapping ? {text: value, mapping} : {text: value}), '粘贴文本');
      }),
    );

    const file = h('input', {type: 'file', id: 'bom-file', class: 'sr-only', accept: FILE_TYPES.join(','), 'aria-label': '选择 BOM 文件'});
    const file_name = h('span', {class: 'imp-file-name'}, '未选择文件');
    const parse_file = h('button', {type: 'button', class: 'btn primary', id: 'bom-parse-file', disabled: true}, '解析文件');
    const file_changed = () => {
      const chosen = file.files?.[0];
      file_name.textContent = chosen ? chosen.name : '未选择文件';
      parse_file.disabled = !chosen;
    };
    file.addEventListener('change', file_changed);
    const drop = h('label', {class: 'imp-drop bom-drop', for: 'bom-file'},
      h('span', {class: 'imp-drop-title'}, '点击选择或拖入 BOM 文件'),
      h('span', {class: 'hint'}, FILE_TYPES.join(' / ')),
      file_name);
    accept_drops(drop, (files) => {
      file.files = files;
      file_changed();
    });
    parse_file.addEventListener('click', () =>
      with_busy(parse_file, async () => {
        const chosen = file.files?.[0];
        if (!chosen) return toast('请先选择文件', 'error');
        await this.read_bom((mapping) => {
          const form = new FormData();
          form.append('file', chosen, chosen.name);
          if (mapping) form.append('mapping', JSON.stringify(mapping));
          return api.upload('/api/import_parse_rules', form);
        }, chosen.name);
      }),
    );

    return h(
      'section',
      {class: 'card bom-source'},
      h('h2', {}, '载入 BOM'),
      h('p', {class: 'hint'},
        '粘贴 BOM 文本，或选择 .txt / .csv / .xlsx / .xls 文件（EDA 导出的位号、值、封装、数量列可直接识别）。标记为 NC、DNP、不贴的行会被跳过。'),
      h('div', {class: 'bom-inputs'},
        h('div', {class: 'bom-pane'}, text, h('div', {class: 'row'}, parse_text)),
        h('div', {class: 'bom-pane'}, file, drop, h('div', {class: 'row'}, parse_file))),
    );
  }

  // Reads a BOM through the rules; a table whose columns were not recognised shows the mapping
  // step, and the chosen mapping reads it again (and is remembered for that header).
  async read_bom(send, source, mapping = null) {
    let answer;
    try {
      answer = await send(mapping);
    } catch (err) {
      if (needs_mapping(err) && !this.gone) {
        this.work.replaceChildren(mapping_card(err.body, (roles) => this.read_bom(send, source, roles),
          () => this.work.replaceChildren()));
      }
      return;
    }
    if (!this.gone) this.review(answer.items || [], source, answer.dropped_nc);
  }

  // --- review ---------------------------------------------------------------------------------------

  review(items, source, dropped, list = null) {
    if (!items.length) {
      toast('没有解析出物料', 'error');
      return;
    }
    const rows = items.map((item) => ({...item}));
    const body = h('tbody');
    // A long BOM: the lines are built as they come into view (their edits live in `rows`).
    let built = new Map();
    const line = (i) => {
      if (!built.has(i)) {
        built.set(i, this.review_row(rows[i], i, () => {
          rows.splice(i, 1);
          built = new Map();
          this.lines.refresh();
        }));
      }
      return built.get(i);
    };
    this.lines?.destroy();
    this.lines = row_window({body, count: () => rows.length, row: line,
      release: (tr) => {
        if (built.get(Number(tr.dataset.index)) === tr) built.delete(Number(tr.dataset.index));
      }});
    this.lines.update();
    requestAnimationFrame(() => this.lines?.update());
    const match = h('button', {type: 'button', class: 'btn primary', id: 'bom-match'}, '匹配库存');
    match.addEventListener('click', () =>
      with_busy(match, async () => {
        if (!rows.length) return toast('BOM 中没有物料', 'error');
        const answer = await api.post('/api/withdraw/match', {items: rows}).catch(() => null);
        if (answer && !this.gone) this.show_matches(answer, source, list);
      }),
    );
    this.work.replaceChildren(
      h('section', {class: 'card bom-review', id: 'bom-review'},
        h('h2', {}, list ? `核对「${list.name}」` : '核对物料', h('span', {class: 'badge'}, `${rows.length} 行`)),
        dropped ? h('p', {class: 'hint'}, `已跳过 ${dropped} 行不贴装（NC/DNP）物料。`) : null,
        h('div', {class: 'imp-table-wrap'},
          h('table', {class: 'imp-table bom-table'},
            h('thead', {}, h('tr', {}, h('th', {}, '#'), FIELDS.map((f) => h('th', {class: f.cls}, f.label)),
              h('th', {}, '器件分类'), h('th', {}, h('span', {class: 'sr-only'}, '操作')))),
            body)),
        h('div', {class: 'save-bar'}, match)),
    );
  }

  review_row(item, index, on_remove) {
    const inputs = FIELDS.map((f) => {
      const input = h('input', {type: 'text', value: cell_text(item[f.key]), 'aria-label': f.label, dataset: {field: f.key}});
      input.addEventListener('input', () => {
        item[f.key] = input.value;
      });
      return h('td', {class: f.cls}, input);
    });
    const cat = h('select', {'aria-label': '器件分类', class: 'bom-cat'},
      h('option', {value: ''}, '不指定'),
      this.categories.map((c) => h('option', {value: c.key, selected: c.key === item.cat_key}, c.name)));
    cat.addEventListener('change', () => {
      item.cat_key = cat.value || null;
    });
    const remove = h('button', {type: 'button', class: 'imp-remove', title: '移除此行', 'aria-label': '移除此行', onclick: on_remove}, '×');
    return h('tr', {class: 'bom-line', dataset: {index: String(index)}}, h('td', {class: 'imp-num'}, String(index + 1)), inputs, h('td', {}, cat), h('td', {}, remove));
  }

  // --- matching and saving ------------------------------------------------------------------------

  show_matches(answer, source, list) {
    const results = answer.results || [];
    const picks = results.map((r, i) => {
      const candidates = r.candidates || [];
      // A re-match keeps the row the user chose for the list when it is still a candidate. Otherwise
      // only an exact candidate is ticked: a substitute (another package, voltage or packing) waits
      // for the user, so that a build never takes a different part without being asked.
      const saved = list?.items?.[i]?.selected;
      const again = saved?.subcat ? candidates.findIndex((c) => c.subcat === saved.subcat && c.row === saved.row) : -1;
      return again >= 0 ? again : candidates.findIndex((c) => c.match_type === 'exact');
    });
    const blocks = results.map((r, i) => this.match_block(r, i, picks));
    const missing = results.filter((r) => !(r.candidates || []).length).length;

    const name = h('input', {type: 'text', id: 'bom-name', maxlength: 120, value: list?.name || source.replace(/\.[^.]+$/, ''), 'aria-label': '清单名称'});
    const save = h('button', {type: 'button', class: 'btn primary', id: 'bom-save'}, list ? '保存修改' : '保存为清单');
    save.addEventListener('click', () =>
      with_busy(save, async () => {
        const items = results.map((r, i) => {
          const c = picks[i] >= 0 ? r.candidates[picks[i]] : null;
          return {item: with_line(r.item, r.line), selected: c ? {subcat: c.subcat, row: c.row} : {}};
        });
        const body = {name: name.value, source: list?.source ?? source, items};
        if (list) body.id = list.id;
        const saved = await api.post('/api/bom-lists', body).catch(() => null);
        if (!saved || this.gone) return;
        toast(`已保存清单「${saved.item.name}」`, 'success');
        this.work.replaceChildren();
        await this.load_lists();
      }),
    );
    this.work.replaceChildren(
      h('section', {class: 'card bom-match', id: 'bom-match-result'},
        h('h2', {}, '匹配结果',
          h('span', {class: 'badge ok'}, `已匹配 ${answer.matched ?? 0} / ${answer.total ?? results.length}`),
          missing ? h('span', {class: 'badge warn'}, `缺料 ${missing} 行`) : null),
        h('p', {class: 'hint'}, '每行选一个库存物料：只有「精确」（值或型号、封装都相符）会预先勾选；「替代」注明了不同之处，需要时自行勾选；选「不使用库存」的行在备料时计为缺料。'),
        h('ol', {class: 'bom-matches'}, blocks),
        h('div', {class: 'save-bar'}, h('label', {class: 'bom-name-field'}, h('span', {}, '清单名称'), name), save)),
    );
  }

  match_block(result, index, picks) {
    const item = result.item || {};
    const candidates = result.candidates || [];
    const group = `bom-pick-${index}`;
    const option = (value, label, detail, cls) => {
      const input = h('input', {type: 'radio', name: group, value: String(value), checked: picks[index] === value});
      input.addEventListener('change', () => {
        picks[index] = value;
      });
      return h('label', {class: `bom-candidate ${cls}`}, input, h('span', {class: 'bom-cand-main'}, label), detail ? h('span', {class: 'bom-cand-note'}, detail) : null);
    };
    const options = candidates.map((c, k) =>
      option(k,
        [h('span', {class: `badge ${c.match_type === 'exact' ? 'ok' : 'warn'}`}, c.match_type === 'exact' ? '精确' : '替代'),
          ` ${c.name}`, c.package ? ` · ${c.package}` : '', c.brand ? ` · ${c.brand}` : '', ` · 库存 ${c.qty || 0}`, ` · ${c.subcat} 第 ${c.row + 1} 行`],
        [c.reason, c.pkg_note, ...(c.warnings || [])].filter(Boolean).join('；'), c.match_type));
    options.push(option(-1, '不使用库存（待补料）', '', 'none'));
    const spec = cell_text(item.spec) === cell_text(item.name) ? '' : cell_text(item.spec);
    const title = [cell_text(item.name), cell_text(item.package), spec].filter(Boolean).join(' · ');
    const line = result.line || {};
    return h('li', {class: `bom-match-line${candidates.length ? '' : ' is-missing'}`, dataset: {index: String(index)}},
      h('div', {class: 'bom-match-head'},
        line.designators ? h('span', {class: 'bom-refs', title: '位号'}, line.designators) : null,
        h('strong', {}, title || '(未命名)'), h('span', {class: 'hint'}, ` × ${cell_text(item.qty) || 0}`),
        line.kind ? h('span', {class: 'badge bom-kind', title: kind_sources[line.kind_source] || ''}, line.kind_label) : null,
        candidates.length ? null : h('span', {class: 'badge warn'}, '缺料：库存中没有候选')),
      h('div', {class: 'bom-candidates'}, options));
  }

  // --- saved lists ----------------------------------------------------------------------------------

  async load_lists() {
    this.lists.replaceChildren(h('h2', {}, '已保存的 BOM 清单'), loading_note());
    let answer;
    try {
      answer = await api.get('/api/bom-lists', {quiet: true});
    } catch (err) {
      this.lists.replaceChildren(failure_card('无法读取 BOM 清单', err));
      return;
    }
    if (this.gone) return;
    const items = answer.items || [];
    const table = items.length
      ? h('div', {class: 'imp-table-wrap'},
        h('table', {class: 'imp-table bom-list-table'},
          h('thead', {}, h('tr', {}, h('th', {}, '名称'), h('th', {}, '行数'), h('th', {}, '来源'), h('th', {}, '更新时间'), h('th', {}, '操作'))),
          h('tbody', {}, items.map((l) => this.list_row(l)))))
      : h('p', {class: 'hint'}, '还没有保存的清单。载入 BOM 并匹配后即可保存。');
    this.lists.replaceChildren(h('h2', {}, '已保存的 BOM 清单', h('span', {class: 'badge'}, `${items.length} 个`)), table);
  }

  list_row(list) {
    const button = (label, cls, fn) => {
      const b = h('button', {type: 'button', class: `btn small ${cls}`}, label);
      b.addEventListener('click', () => with_busy(b, fn));
      return b;
    };
    return h('tr', {class: 'bom-list-row', dataset: {id: list.id}},
      h('td', {}, cell_text(list.name)), h('td', {}, format_count(list.count)), h('td', {}, cell_text(list.source)),
      h('td', {}, cell_text(list.updated_at).replace('T', ' ')),
      h('td', {class: 'bom-actions'},
        button('备料', 'primary bom-open', () => this.open_prepare(list)),
        button('重新匹配', 'bom-rematch', () => this.rematch(list)),
        button('重命名', 'bom-rename', () => this.rename(list)),
        button('删除', 'danger bom-delete', () => this.remove(list))));
  }

  async fetch_list(list) {
    const answer = await api.get(`/api/bom-lists/${encodeURIComponent(list.id)}`).catch(() => null);
    return answer?.item || null;
  }

  async rematch(list) {
    const full = await this.fetch_list(list);
    if (!full || this.gone) return;
    this.review(full.items.map((e) => e.item || {}), full.source, 0, full);
    document.getElementById('bom-review')?.scrollIntoView({behavior: 'smooth'});
  }

  async rename(list) {
    const values = await form_dialog({
      title: '重命名清单',
      fields: [{name: 'name', label: '新名称', value: list.name}],
      confirm: '重命名',
      check: (v) => (v.name.trim() ? '' : '名称不能为空'),
    });
    if (!values) return;
    const full = await this.fetch_list(list);
    if (!full) return;
    // Bindings are checked against the stock again on saving; a moved row is taken at the place the
    // preparation finds it, and one that is gone becomes unbound rather than pointing elsewhere.
    const prepared = await api.post(`/api/bom-lists/${encodeURIComponent(list.id)}/prepare`, {copies: 1}).catch(() => null);
    if (!prepared) return;
    const items = full.items.map((e, i) => {
      const c = prepared.results?.[i]?.candidates?.[0];
      return {item: e.item, selected: c ? {subcat: c.subcat, row: c.row} : {}};
    });
    const saved = await api.post('/api/bom-lists', {id: list.id, name: values.name, source: full.source, items}).catch(() => null);
    if (saved) {
      toast(`已重命名为「${saved.item.name}」`, 'success');
      await this.load_lists();
    }
  }

  async remove(list) {
    const sure = await confirm_dialog({
      title: '删除 BOM 清单',
      message: [`确定删除清单「${list.name}」吗？`, '只删除清单文件，库存不受影响。'],
      confirm: '删除',
      danger: true,
    });
    if (!sure) return;
    const done = await api.del(`/api/bom-lists/${encodeURIComponent(list.id)}`).catch(() => null);
    if (!done) return;
    toast(`已删除清单「${list.name}」`, 'success');
    if (this.prepared.dataset.id === list.id) this.prepared.replaceChildren();
    await this.load_lists();
  }

  // --- preparing and withdrawing a build ------------------------------------------------------------

  open_prepare(list) {
    const copies = h('input', {type: 'number', id: 'bom-copies', min: 1, step: 1, value: 1, 'aria-label': '套数'});
    const go = h('button', {type: 'button', class: 'btn primary', id: 'bom-prepare-go'}, '备料');
    const out = h('div', {class: 'bom-prepare-out'});
    const run = () =>
      with_busy(go, async () => {
        const n = Number(copies.value);
        if (!Number.isInteger(n) || n < 1) return toast('套数必须是大于等于 1 的整数', 'error');
        const answer = await api.post(`/api/bom-lists/${encodeURIComponent(list.id)}/prepare`, {copies: n}).catch(() => null);
        if (answer && !this.gone) out.replaceChildren(this.prepare_view(list, answer, run));
      });
    go.addEventListener('click', run);
    this.prepared.dataset.id = list.id;
    this.prepared.replaceChildren(
      h('section', {class: 'card bom-prepare', id: 'bom-prepare'},
        h('h2', {}, `备料：${list.name}`),
        h('div', {class: 'row'}, h('label', {class: 'bom-copies'}, h('span', {}, '套数（板子数量）'), copies), go),
        out),
    );
    this.prepared.scrollIntoView({behavior: 'smooth'});
    return run();
  }

  prepare_view(list, answer, refresh) {
    const lines = (answer.results || []).map((r) => {
      const c = (r.candidates || [])[0] || null;
      const needed = qty_whole(r.item?.qty);
      const stock = c ? Math.max(0, qty_whole(c.qty)) : 0;
      return {item: r.item || {}, line: r.line || {}, candidate: c, needed, stock, take: Math.min(needed, stock), short: Math.max(0, needed - stock)};
    });
    const short_lines = lines.filter((l) => l.short > 0).length;
    const rows = lines.map((l, i) =>
      h('tr', {class: l.short > 0 ? 'is-short' : null},
        h('td', {class: 'imp-num'}, String(i + 1)),
        h('td', {class: 'bom-refs-cell'}, cell_text(l.line.designators)),
        h('td', {}, cell_text(l.item.name), l.item.package ? h('span', {class: 'hint'}, ` · ${l.item.package}`) : null),
        h('td', {}, l.candidate ? `${l.candidate.name}（${l.candidate.subcat} 第 ${l.candidate.row + 1} 行）` : h('span', {class: 'badge warn'}, '未匹配')),
        h('td', {class: 'num'}, format_count(l.needed)),
        h('td', {class: 'num'}, l.candidate ? format_count(l.stock) : '—'),
        h('td', {class: 'num'}, l.short > 0 ? h('strong', {class: 'bom-short'}, format_count(l.short)) : '0')));
    const base = `/api/bom-lists/${encodeURIComponent(list.id)}/shortage?copies=${answer.copies}`;
    const export_link = (format, label, id) =>
      h('a', {class: 'btn', id, href: `${base}&format=${format}`, download: ''}, label);
    const withdraw = h('button', {type: 'button', class: 'btn primary', id: 'bom-withdraw'}, '全部出库');
    const takes = lines.filter((l) => l.candidate && l.take > 0);
    withdraw.disabled = takes.length === 0;
    withdraw.addEventListener('click', () => with_busy(withdraw, async () => {
      const total = takes.reduce((sum, l) => sum + l.take, 0);
      const message = [`将为 ${answer.copies} 套取出 ${takes.length} 行共 ${format_count(total)} 件，记为一条「BOM 清单取出」记录，可在「历史」中撤回。`];
      if (short_lines) message.push(`${short_lines} 行库存不足或未匹配：有库存的只取出现有数量，其余请按缺料清单采购。`);
      const sure = await confirm_dialog({title: '确认出库', message, confirm: '出库'});
      if (!sure) return;
      const groups = {};
      for (const l of takes) (groups[l.candidate.subcat] ||= []).push({row: l.candidate.row, qty: l.take});
      const done = await api.post('/api/withdraw/batch', {groups}).catch(() => null);
      if (!done) return;
      toast(`已出库 ${format_count(done.taken)} 件，可在「历史」中撤回`, 'success');
      await refresh();
    }));
    return h('div', {class: 'bom-prepare-result', id: 'bom-prepare-result'},
      h('p', {class: 'hint'},
        `${answer.copies} 套共 ${lines.length} 行：`,
        short_lines ? h('strong', {class: 'bom-short'}, `${short_lines} 行缺料`) : '库存充足'),
      h('div', {class: 'imp-table-wrap'},
        h('table', {class: 'imp-table bom-prepare-table'},
          h('thead', {}, h('tr', {}, h('th', {}, '#'), h('th', {}, '位号'), h('th', {}, '物料'), h('th', {}, '库存物料'), h('th', {}, '需要'), h('th', {}, '库存'), h('th', {}, '缺'))),
          h('tbody', {}, rows))),
      h('div', {class: 'save-bar'},
        export_link('csv', '导出缺料 CSV', 'bom-export-csv'),
        export_link('xlsx', '导出缺料 Excel', 'bom-export-xlsx'),
        withdraw));
  }
}
