// 导入: pasted text or a .txt / .xlsx / .xls file is parsed by the fixed rules, reviewed and
// edited row by row, then written into the stock; the summary links to every table that received
// items. The rules may name a subcategory the taxonomy does not have, and the store refuses such a
// label only after earlier groups are already written, so the page holds the commit back until
// every such row has a real subcategory or goes to 未分类.

import {api, with_query} from '../api.js';
import {confirm_dialog} from '../dialog.js';
import {h, loading_note, toast, with_busy} from '../ui.js';
import {cell_text, failure_card, format_count, table_link, typed_quantity} from './inventory_common.js';

const UNCAT_LABEL = '未分类';
const FILE_TYPES = ['.txt', '.xlsx', '.xls'];

const TEXT_FIELDS = [
  {key: 'name', label: '名称/型号', cls: 'w-name'},
  {key: 'brand', label: '品牌', cls: 'w-brand'},
  {key: 'package', label: '封装', cls: 'w-pkg'},
  {key: 'qty', label: '数量', cls: 'w-qty'},
  {key: 'spec', label: '规格参数', cls: 'w-spec'},
];

// The store keeps only rows whose quantity is a positive number and silently drops the rest, while
// the commit still counts them as written; such a row is held back here instead.
export function is_positive_quantity(text) {
  const value = String(text ?? '').trim();
  return /^\+?(\d+(\.\d*)?|\.\d+)$/.test(value) && Number(value) > 0;
}

// Taxonomy as the page needs it: categories in order, and for every label its primary owner.
class Taxonomy {
  constructor(cat_tree) {
    this.cats = Object.entries(cat_tree || {}).map(([key, node]) => ({
      key,
      name: cell_text(node?.name) || key,
      subs: Array.isArray(node?.subs) ? node.subs.map(cell_text) : [],
    }));
    this.by_key = new Map(this.cats.map((c) => [c.key, c]));
    this.owner = new Map();
    for (const c of this.cats) {
      for (const label of c.subs) if (!this.owner.has(label)) this.owner.set(label, c.key);
    }
  }

  knows_label(label) {
    return this.owner.has(label);
  }
}

export async function mount(root) {
  const page = new ImportPage(root);
  await page.start();
  return () => {
    page.gone = true;
  };
}

class ImportPage {
  constructor(root) {
    this.root = root;
    this.gone = false;
    this.taxonomy = null;
    this.review = null; // the ReviewCard while parsed items wait for the commit
    this.committing = false; // no new parse may replace the review while it is being written
    this.parse_seq = 0;
    this.source = this.build_source();
    this.result = h('div', {class: 'imp-result'});
  }

  async start() {
    this.root.append(this.source, this.result);
    await this.load_taxonomy();
  }

  // The category choices come with the unclassified list, which carries the whole tree.
  async load_taxonomy() {
    try {
      const answer = await api.get('/api/unclassified', {quiet: true});
      this.taxonomy = new Taxonomy(answer?.cat_tree);
      return true;
    } catch (err) {
      this.result.replaceChildren(
        failure_card('无法读取分类体系', err, () => {
          this.result.replaceChildren(loading_note());
          this.load_taxonomy().then((ok) => ok && this.result.replaceChildren());
        }),
      );
      return false;
    }
  }

  build_source() {
    this.text = h('textarea', {
      id: 'imp-text',
      rows: 7,
      spellcheck: 'false',
      'aria-label': '要导入的文本',
      placeholder: '每行一个元件，例如：\n10 0603 100nF 50V X7R 贴片电容\n100 0805 10K 1% 厚声 电阻\n10 STM32F103C8T6 LQFP48',
    });
    const parse_text = h('button', {type: 'button', class: 'btn primary', id: 'imp-parse-text'}, '解析文本');
    parse_text.addEventListener('click', () => this.parse(parse_text, () => this.send_text()));

    this.file = h('input', {type: 'file', id: 'imp-file', class: 'sr-only', accept: FILE_TYPES.join(','), 'aria-label': '选择文件'});
    this.file_name = h('span', {class: 'imp-file-name'}, '未选择文件');
    const parse_file = h('button', {type: 'button', class: 'btn primary', id: 'imp-parse-file', disabled: true}, '解析文件');
    const file_changed = () => {
      const chosen = this.file.files?.[0];
      this.file_name.textContent = chosen ? chosen.name : '未选择文件';
      parse_file.disabled = !chosen;
    };
    this.file.addEventListener('change', file_changed);
    parse_file.addEventListener('click', () => this.parse(parse_file, () => this.send_file()));

    const drop = h(
      'label',
      {class: 'imp-drop', for: 'imp-file'},
      h('span', {class: 'imp-drop-title'}, '点击选择或拖入文件'),
      h('span', {class: 'hint'}, '支持 .txt 文本、.xlsx / .xls 表格（带「型号」「数量」等表头的采购单或 BOM）'),
      this.file_name,
    );
    drop.addEventListener('dragover', (event) => {
      event.preventDefault();
      drop.classList.add('is-over');
    });
    drop.addEventListener('dragleave', () => drop.classList.remove('is-over'));
    drop.addEventListener('drop', (event) => {
      event.preventDefault();
      drop.classList.remove('is-over');
      if (event.dataTransfer?.files?.length) {
        this.file.files = event.dataTransfer.files;
        file_changed();
      }
    });

    return h(
      'section',
      {class: 'card imp-source'},
      h('h2', {}, '按规则解析'),
      h('p', {class: 'hint'},
        '无需 AI。每行按「数量 封装 型号/容值/阻值 参数 品牌 名称」的顺序书写效果最好；标记为 NC、DNP、不贴的条目会被跳过。解析结果可先核对修改，确认后再写入库存。'),
      h(
        'div',
        {class: 'imp-inputs'},
        h('div', {class: 'imp-pane'}, h('span', {class: 'field-label'}, '粘贴文本'), this.text,
          h('div', {class: 'row'}, parse_text)),
        h('div', {class: 'imp-pane'}, h('span', {class: 'field-label'}, '上传文件'), drop, this.file,
          h('div', {class: 'row'}, parse_file)),
      ),
    );
  }

  send_text() {
    return api.post('/api/import_parse_rules', {text: this.text.value});
  }

  send_file() {
    const chosen = this.file.files?.[0];
    const form = new FormData();
    form.append('file', chosen, chosen.name);
    return api.upload('/api/import_parse_rules', form);
  }

  async parse(button, send) {
    if (this.committing) {
      toast('正在写入库存，请等写入完成后再解析', 'error');
      return;
    }
    if (!this.taxonomy && !(await this.load_taxonomy())) return;
    if (this.review && this.review.count() > 0) {
      const replace = await confirm_dialog({
        title: '替换核对结果',
        message: `还有 ${this.review.count()} 项解析结果尚未写入库存，重新解析会丢弃它们。`,
        confirm: '重新解析',
        danger: true,
      });
      if (!replace) return;
    }
    const seq = ++this.parse_seq;
    await with_busy(button, async () => {
      let answer;
      try {
        answer = await send();
      } catch {
        return; // the client has shown the service's message
      }
      if (this.gone || seq !== this.parse_seq) return;
      const items = Array.isArray(answer?.items) ? answer.items : [];
      const dropped = Number(answer?.dropped_nc) || 0;
      this.review = new ReviewCard(items, dropped, this.taxonomy, (button) => this.commit(button),
        () => this.discard());
      this.result.replaceChildren(this.review.element);
      this.review.element.scrollIntoView({block: 'start', behavior: 'smooth'});
    });
  }

  async discard() {
    if (this.committing) return;
    const ok = !this.review.count() || await confirm_dialog({
      title: '放弃解析结果',
      message: `放弃这 ${this.review.count()} 项尚未写入的解析结果？`,
      confirm: '放弃',
      danger: true,
    });
    if (!ok) return;
    this.review = null;
    this.result.replaceChildren();
  }

  async commit(button) {
    const review = this.review;
    const items = review.items();
    this.committing = true;
    await with_busy(button, async () => {
      let answer;
      try {
        answer = await api.post('/api/import_commit', {items});
      } catch {
        return; // the service's message is on screen; the review stays for another try
      } finally {
        this.committing = false;
      }
      if (this.gone) return;
      this.review = null;
      this.text.value = '';
      this.file.value = '';
      this.file.dispatchEvent(new Event('change'));
      const written = await written_rows(items);
      if (this.gone) return;
      this.result.replaceChildren(summary_card(answer, items, written, () => {
        this.result.replaceChildren();
        this.text.focus();
      }));
      toast(`已写入 ${format_count(answer?.total ?? items.length)} 项`, 'success');
    });
    // rows edited while the request ran may need the button held back again
    if (this.review === review) review.refresh();
  }
}

// The text of a cell as the four-key merge compares it.
const merge_key = (v) => cell_text(v).trim();
// Looser: what a person would call the same part.
const loose_key = (v) => cell_text(v).trim().toLowerCase();

// Rows of each written table that hold the committed items (new rows, or the rows they were
// merged into), by label; a table that cannot be read is left out and linked without rows.
async function written_rows(items) {
  const by_label = new Map();
  for (const item of items) {
    if (!item.cat_key || !item.subcat) continue;
    if (!by_label.has(item.subcat)) by_label.set(item.subcat, []);
    by_label.get(item.subcat).push(item);
  }
  const found = new Map();
  // The unclassified store appends: the committed ones are its last rows.
  const uncat = items.filter((item) => !item.cat_key).length;
  if (uncat) {
    try {
      const {count} = await api.get('/api/unclassified', {quiet: true});
      if (count >= uncat) found.set(UNCAT_LABEL, Array.from({length: uncat}, (_, i) => count - uncat + i));
    } catch {
      // linked to the page as a whole
    }
  }
  await Promise.all([...by_label].map(async ([label, mine]) => {
    try {
      const answer = await api.get(with_query('/api/subcat', {name: label}), {quiet: true});
      const keys = new Set(mine.map((it) => ['name', 'brand', 'package', 'spec'].map((k) => merge_key(it[k])).join('\u0000')));
      const rows = [];
      answer.items.forEach((row, index) => {
        if (keys.has(['name', 'brand', 'package', 'spec'].map((k) => merge_key(row[k])).join('\u0000'))) rows.push(index);
      });
      found.set(label, rows);
    } catch {
      // linked to the table as a whole
    }
  }));
  return found;
}

// Where the committed items went: one line per written table with its count, each linking to
// the rows that now hold the items.
function summary_card(answer, items, written, on_again) {
  const result = answer?.result && typeof answer.result === 'object' ? answer.result : {};
  const cat_of = new Map();
  for (const item of items) if (item.cat_key && !cat_of.has(item.subcat)) cat_of.set(item.subcat, item.cat_key);
  const entries = Object.entries(result);
  return h(
    'section',
    {class: 'card imp-summary', id: 'imp-summary'},
    h('h2', {}, '导入完成', h('span', {class: 'badge ok'}, `共 ${format_count(answer?.total ?? items.length)} 项`)),
    h('ul', {class: 'imp-where'},
      entries.map(([label, count]) => {
        const uncat = label === UNCAT_LABEL;
        const rows = written.get(label);
        const href = uncat ? `#/unclassified${rows?.length ? `?rows=${rows.join(',')}` : ''}`
          : table_link({sub: label, cat: cat_of.get(label), rows: rows?.length ? rows : undefined});
        return h('li', {class: uncat ? 'uncat' : null},
          h('a', {href}, label),
          h('span', {class: 'imp-where-count'}, `${format_count(count)} 项`),
          uncat ? h('span', {class: 'hint'}, '待归类') : null);
      })),
    answer?.record_id
      ? h('p', {class: 'hint'}, '本次录入已记入台账，记录编号 ', h('code', {}, cell_text(answer.record_id)), '。')
      : null,
    h('div', {class: 'row'}, h('button', {type: 'button', class: 'btn', onclick: on_again}, '继续导入')),
  );
}

// The editable list of parsed items and the commit bar below it.
class ReviewCard {
  constructor(items, dropped, taxonomy, on_commit, on_discard) {
    this.taxonomy = taxonomy;
    this.rows = [];
    this.badge = h('span', {class: 'badge'});
    this.body = h('div', {class: 'imp-table-wrap'});
    this.status = h('span', {class: 'save-status', role: 'status'});
    this.commit_button = h('button', {type: 'button', class: 'btn primary', id: 'imp-commit'}, '写入库存');
    this.commit_button.addEventListener('click', () => {
      const first = this.rows.find((row) => row.problems().length);
      if (first) {
        first.focus();
        return;
      }
      on_commit(this.commit_button);
    });
    const discard = h('button', {type: 'button', class: 'btn danger', onclick: on_discard}, '放弃');

    this.table = h('table', {class: 'imp-table'},
      h('thead', {}, h('tr', {},
        h('th', {class: 'imp-num'}, '#'),
        TEXT_FIELDS.map((f) => h('th', {class: f.cls}, f.label)),
        h('th', {}, '分类'),
        h('th', {}, '子分类'),
        h('th', {class: 'imp-ops'}, h('span', {class: 'sr-only'}, '操作')))));
    items.forEach((item, i) => this.add_row(item, i));

    const dropped_note = h('p', {class: 'hint imp-dropped', id: 'imp-dropped'},
      dropped > 0
        ? `已跳过 ${format_count(dropped)} 条标记为不贴装（NC / DNP / 不贴）的条目。`
        : '没有标记为不贴装的条目。');

    this.element = h('section', {class: 'card imp-review', id: 'imp-review'},
      h('h2', {}, '核对解析结果', this.badge),
      h('p', {class: 'hint'},
        '可直接修改各项内容；分类选「未分类」的元件写入未分类表，之后在「未分类」页归类。同名称、品牌、封装、规格的元件会与库存中已有的行合并数量。'),
      dropped_note,
      this.body,
      h('div', {class: 'save-bar imp-commit-bar'}, this.status, discard, this.commit_button));
    this.body.append(this.table);
    this.refresh();
  }

  // Rows of a subcategory, read once per review; null while unknown or unreadable.
  stock(label) {
    this.stock_cache ??= new Map();
    if (!this.stock_cache.has(label)) {
      this.stock_cache.set(label, api.get(with_query('/api/subcat', {name: label}), {quiet: true})
        .then((answer) => answer.items)
        .catch(() => null));
    }
    return this.stock_cache.get(label);
  }

  add_row(item, index) {
    const row = new ReviewRow(item, index, this.taxonomy, (label) => this.stock(label), () => this.refresh(), () => {
      this.rows = this.rows.filter((r) => r !== row);
      row.element.remove();
      this.refresh();
    });
    this.rows.push(row);
    this.table.append(row.element);
  }

  count() {
    return this.rows.length;
  }

  items() {
    return this.rows.map((row) => row.item());
  }

  refresh() {
    this.rows.forEach((row, i) => row.set_number(i + 1));
    this.badge.textContent = `${this.rows.length} 项`;
    if (!this.rows.length) {
      this.table.hidden = true;
      if (!this.body.querySelector('.imp-empty')) {
        this.body.append(h('p', {class: 'imp-empty'}, '没有可写入的元件。可以修改原文后重新解析。'));
      }
      this.commit_button.disabled = true;
      this.status.className = 'save-status';
      this.status.textContent = '';
      return;
    }
    const flagged = this.rows.filter((row) => row.problems().length).length;
    this.commit_button.disabled = flagged > 0;
    if (flagged) {
      this.status.className = 'save-status error';
      this.status.textContent = `还有 ${flagged} 项需要处理（见标红的行）：改选子分类、改为未分类或修正数量后才能写入。`;
    } else {
      this.status.className = 'save-status';
      this.status.textContent = `共 ${this.rows.length} 项待写入`;
    }
  }
}

// One parsed item: text inputs, the category and subcategory selects, and below them the source
// line and what still has to be fixed.
class ReviewRow {
  constructor(item, index, taxonomy, stock, on_change, on_remove) {
    this.taxonomy = taxonomy;
    this.stock = stock;
    this.raw = cell_text(item.raw);
    // The parser found no quantity and put in its default: the user should look at it.
    this.qty_guessed = item.qty_guessed === true;
    this.inputs = {};
    this.number = h('td', {class: 'imp-num'});
    const cells = TEXT_FIELDS.map((f) => {
      const input = h('input', {type: 'text', value: cell_text(item[f.key]), autocomplete: 'off',
        spellcheck: 'false', 'aria-label': f.label, dataset: {field: f.key}});
      input.addEventListener('input', () => {
        if (f.key === 'qty') this.qty_guessed = false;
        this.check();
        on_change();
      });
      if (f.key === 'qty') {
        input.addEventListener('change', () => {
          const fixed = typed_quantity(input.value);
          if (fixed === null) return;
          input.title = `已将「${input.value.trim()}」识别为 ${fixed}`;
          input.value = fixed;
          this.check();
          on_change();
        });
      }
      if (f.key !== 'qty') input.addEventListener('change', () => this.look_alike());
      this.inputs[f.key] = input;
      return h('td', {class: f.cls}, input);
    });

    const cat_key = item.cat_key === null || item.cat_key === undefined ? '' : cell_text(item.cat_key);
    this.cat = h('select', {class: 'imp-cat', 'aria-label': '分类'},
      h('option', {value: ''}, UNCAT_LABEL),
      cat_key && !taxonomy.by_key.has(cat_key) ? h('option', {value: cat_key}, `${cat_key}（未知分类）`) : null,
      taxonomy.cats.map((c) => h('option', {value: c.key}, c.name)));
    this.cat.value = cat_key;
    this.sub = h('select', {class: 'imp-sub', 'aria-label': '子分类'});
    this.fill_subs(cell_text(item.subcat), true);
    this.cat.addEventListener('change', () => {
      this.fill_subs(this.sub.value, false);
      this.check();
      on_change();
    });
    this.sub.addEventListener('change', () => {
      this.check();
      this.look_alike();
      on_change();
    });

    const remove = h('button', {type: 'button', class: 'imp-remove', title: '移除此项', 'aria-label': '移除此项'}, '×');
    remove.addEventListener('click', on_remove);

    this.problem = h('span', {class: 'imp-problem'});
    this.guess = h('span', {class: 'imp-guess', hidden: true,
      title: '原文中没有找到数量，已按默认值填写，请核对'}, '未识别数量');
    this.alike = h('span', {class: 'imp-alike', hidden: true});
    this.element = h('tbody', {class: 'imp-item', dataset: {index: String(index)}},
      h('tr', {class: 'imp-fields'},
        this.number, cells,
        h('td', {class: 'w-cat'}, this.cat),
        h('td', {class: 'w-sub'}, this.sub),
        h('td', {class: 'imp-ops'}, remove)),
      h('tr', {class: 'imp-meta'},
        h('td', {}),
        h('td', {colspan: 8},
          this.guess,
          h('span', {class: 'imp-raw', title: this.raw}, this.raw ? `来源：${this.raw}` : '来源：—'),
          this.alike,
          this.problem)));
    this.check();
    this.look_alike();
  }

  // An existing row with the same name and package but another brand or spec is most likely the
  // same part written differently; the merge would add a second row, so point at the first.
  async look_alike() {
    const label = this.cat.value ? this.sub.value : '';
    const seq = (this.alike_seq = (this.alike_seq || 0) + 1);
    this.alike.hidden = true;
    if (!label || !this.taxonomy.knows_label(label)) return;
    const rows = await this.stock(label);
    if (seq !== this.alike_seq || !rows) return;
    const mine = this.item();
    const same_part = (row) => loose_key(row.name) === loose_key(mine.name) &&
      loose_key(row.package) === loose_key(mine.package) && loose_key(mine.name) !== '';
    const merges = (row) => ['name', 'brand', 'package', 'spec'].every((k) => merge_key(row[k]) === merge_key(mine[k]));
    const index = rows.findIndex((row) => same_part(row) && !merges(row));
    if (index < 0 || rows.some(merges)) return;
    const row = rows[index];
    const differs = [['brand', '品牌'], ['spec', '规格'], ['name', '名称写法'], ['package', '封装写法']]
      .filter(([k]) => merge_key(row[k]) !== merge_key(mine[k])).map(([, word]) => word);
    // shown here rather than linked: leaving the page would drop the review
    this.alike.replaceChildren(
      `与库存「${label}」第 ${index + 1} 行相似：`,
      h('strong', {}, [row.name, row.brand, row.package, row.spec].map(cell_text).filter(Boolean).join(' · ')),
      `（${differs.join('、')}不同，写入后将新增一行，不会合并）`);
    this.alike.hidden = false;
  }

  // Options of the chosen category. A label that came from the parser stays selectable as long
  // as the category is unchanged, so an unknown one can be shown and flagged rather than lost.
  fill_subs(current, from_parser) {
    const cat = this.taxonomy.by_key.get(this.cat.value);
    if (!this.cat.value) {
      this.sub.replaceChildren(h('option', {value: ''}, '—'));
      this.sub.disabled = true;
      this.sub.value = '';
      return;
    }
    const subs = cat ? cat.subs : [];
    const keep = from_parser && current && !subs.includes(current);
    const options = [h('option', {value: ''}, '请选择子分类')];
    if (keep) {
      const known = this.taxonomy.knows_label(current);
      options.push(h('option', {value: current}, known ? current : `${current}（未知子分类）`));
    }
    for (const label of subs) options.push(h('option', {value: label}, label));
    this.sub.replaceChildren(...options);
    this.sub.disabled = false;
    this.sub.value = keep || subs.includes(current) ? current : '';
  }

  problems() {
    const found = [];
    const subcat = this.sub.value;
    if (this.cat.value) {
      if (!subcat) found.push('请选择子分类，或把分类改为「未分类」');
      else if (!this.taxonomy.knows_label(subcat)) {
        found.push(`分类体系中没有子分类「${subcat}」，请改选子分类，或把分类改为「未分类」`);
      }
    }
    if (!is_positive_quantity(this.inputs.qty.value)) found.push('数量必须是正数');
    return found;
  }

  check() {
    const found = this.problems();
    const sub_bad = found.some((p) => p.includes('子分类'));
    this.element.classList.toggle('is-flagged', found.length > 0);
    this.sub.classList.toggle('is-invalid', sub_bad);
    this.sub.setAttribute('aria-invalid', String(sub_bad));
    const qty_bad = !is_positive_quantity(this.inputs.qty.value);
    this.inputs.qty.classList.toggle('is-invalid', qty_bad);
    this.inputs.qty.classList.toggle('is-guess', this.qty_guessed && !qty_bad);
    this.guess.hidden = !this.qty_guessed || qty_bad;
    this.inputs.qty.setAttribute('aria-invalid', String(qty_bad));
    this.problem.textContent = found.join('；');
  }

  set_number(n) {
    this.number.textContent = String(n);
  }

  focus() {
    this.element.scrollIntoView({block: 'center', behavior: 'smooth'});
    const target = this.sub.classList.contains('is-invalid') ? this.sub : this.inputs.qty;
    target.focus();
  }

  item() {
    const value = (key) => this.inputs[key].value.trim();
    return {
      name: value('name'),
      brand: value('brand'),
      package: value('package'),
      qty: value('qty'),
      spec: value('spec'),
      cat_key: this.cat.value || null,
      subcat: this.cat.value ? this.sub.value : '',
      raw: this.raw,
    };
  }
}
