// 导入: pasted text or a .txt / .xlsx / .xls file is parsed by the fixed rules or by the AI
// service, then reviewed and written as shared/intake_review.js does. An AI parse goes out 40
// lines at a time; the page follows it batch by batch under a job id of its own and can cancel
// it, which keeps nothing.

import {api} from '../api.js';
import {confirm_dialog} from '../dialog.js';
import {accept_drops, h} from '../ui.js';
import {IntakePage} from '../shared/intake_review.js';
import {hand_photos_over} from '../shared/photo_handoff.js';

const FILE_TYPES = ['.txt', '.csv', '.tsv', '.xlsx', '.xls'];
const MODE_KEY = 'qb-import-mode';

const MODES = {
  rules: {
    title: '按规则解析',
    hint: '无需 AI。每行按「数量 封装 型号/容值/阻值 参数 品牌 名称」的顺序书写效果最好；标记为 NC、DNP、不贴的条目会被跳过。解析结果可先核对修改，确认后再写入库存。',
    files: '支持 .txt / .csv 文本、.xlsx / .xls 表格（EDA 与贴片厂 BOM、元件商城订单、库存表可直接读取；认不出的表格可手动指定各列含义）',
  },
  ai: {
    title: 'AI 解析',
    hint: '由「设置 → AI」中配置的 AI 服务逐条识别，适合写法不规则的文本和表头无法识别的表格。每 40 行一批，长内容会分多批并显示进度，可随时取消；标记为 NC、DNP、不贴的条目会被跳过。解析结果可先核对修改，确认后再写入库存。',
    files: '支持 .txt 文本、.csv 表格、.xlsx / .xls 表格（表头叫法不限；带「型号」「数量」表头的表格不经 AI 直接读取）',
  },
};

function is_sheet_name(name) {
  return /\.(xlsx|xls)$/i.test(name);
}

function is_photo(file) {
  return /^image\//.test(file?.type || '') || /\.(jpe?g|png|webp|bmp|gif|heic|tiff?)$/i.test(file?.name || '');
}

// Text files come from Windows tools as often as not: UTF-8, else GB 18030 (a superset of GBK).
async function read_text_file(file) {
  const bytes = await file.arrayBuffer();
  try {
    return new TextDecoder('utf-8', {fatal: true}).decode(bytes);
  } catch {
    return new TextDecoder('gb18030').decode(bytes);
  }
}

export async function mount(root) {
  const page = new ImportPage(root);
  await page.start();
  return () => {
    page.leave();
    page.progress.cancel_running(); // an AI parse nobody will review is not worth its tokens
  };
}

// The review frame with pasted text and files as its source.
class ImportPage extends IntakePage {
  constructor(root) {
    super(root);
    this.mode = localStorage.getItem(MODE_KEY) === 'ai' ? 'ai' : 'rules';
    this.after_commit = () => {
      this.text.value = '';
      this.file.value = '';
      this.file.dispatchEvent(new Event('change'));
    };
    this.source = this.build_source();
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
    parse_text.addEventListener('click', () => this.parse(parse_text, (mapping) => this.send_text(mapping)));

    this.file = h('input', {type: 'file', id: 'imp-file', class: 'sr-only', accept: FILE_TYPES.join(','), 'aria-label': '选择文件'});
    this.file_name = h('span', {class: 'imp-file-name'}, '未选择文件');
    const parse_file = h('button', {type: 'button', class: 'btn primary', id: 'imp-parse-file', disabled: true}, '解析文件');
    const file_changed = () => {
      const chosen = this.file.files?.[0];
      this.file_name.textContent = chosen ? chosen.name : '未选择文件';
      parse_file.disabled = !chosen;
    };
    this.file.addEventListener('change', file_changed);
    parse_file.addEventListener('click', () => this.parse(parse_file, (mapping) => this.send_file(mapping)));

    this.files_hint = h('span', {class: 'hint'});
    const drop = h(
      'label',
      {class: 'imp-drop', for: 'imp-file'},
      h('span', {class: 'imp-drop-title'}, '点击选择或拖入文件'),
      this.files_hint,
      this.file_name,
    );
    accept_drops(drop, async (files) => {
      if (Array.from(files).some(is_photo)) {
        await this.offer_photo_page(Array.from(files).filter(is_photo));
        return;
      }
      this.file.files = files;
      file_changed();
    });

    this.mode_buttons = Object.entries(MODES).map(([key, mode]) =>
      h('button', {type: 'button', class: 'imp-mode', id: `imp-mode-${key}`, role: 'radio',
        onclick: () => this.set_mode(key)}, mode.title));
    this.title = h('h2', {});
    this.hint = h('p', {class: 'hint'});
    this.parse_error = h('p', {class: 'imp-parse-error', id: 'imp-parse-error', role: 'alert', hidden: true});
    const section = h(
      'section',
      {class: 'card imp-source'},
      h('div', {class: 'imp-head'}, this.title,
        h('a', {class: 'btn', href: '#/photo', id: 'imp-photo-link'}, '拍照识别料袋标签 →'),
        h('div', {class: 'imp-modes', role: 'radiogroup', 'aria-label': '解析方式'}, this.mode_buttons)),
      this.hint,
      h(
        'div',
        {class: 'imp-inputs'},
        h('div', {class: 'imp-pane'}, h('span', {class: 'field-label'}, '粘贴文本'), this.text,
          h('div', {class: 'row'}, parse_text)),
        h('div', {class: 'imp-pane'}, h('span', {class: 'field-label'}, '上传文件'), drop, this.file,
          h('div', {class: 'row'}, parse_file)),
      ),
      this.progress.element,
      this.parse_error,
    );
    this.show_mode();
    return section;
  }

  set_mode(key) {
    this.mode = key;
    localStorage.setItem(MODE_KEY, key);
    this.show_mode();
  }

  show_mode() {
    const mode = MODES[this.mode];
    this.title.textContent = mode.title;
    this.hint.textContent = mode.hint;
    this.files_hint.textContent = mode.files;
    this.mode_buttons.forEach((button, i) => {
      const on = Object.keys(MODES)[i] === this.mode;
      button.classList.toggle('is-on', on);
      button.setAttribute('aria-checked', String(on));
    });
  }

  // A photo belongs to the photo page, which reads bag labels; the file picker here takes tables
  // and text only.
  async offer_photo_page(photos) {
    const go = await confirm_dialog({
      title: '这是照片',
      message: `「${photos[0].name}」是照片，导入页只读取文本和表格。要到「拍照识别」页识别料袋标签吗？`,
      confirm: '去拍照识别',
    });
    if (!go) return;
    hand_photos_over(photos);
    location.hash = '#/photo';
  }

  // mapping: the roles the user chose for an unrecognised table's columns (rules mode only).
  send_text(mapping = null) {
    if (this.mode === 'ai' && !mapping) return this.send_ai_text(this.text.value);
    return api.post('/api/import_parse_rules', mapping ? {text: this.text.value, mapping} : {text: this.text.value});
  }

  async send_file(mapping = null) {
    const chosen = this.file.files?.[0];
    if (is_photo(chosen)) {
      await this.offer_photo_page([chosen]);
      throw new Error('照片请在「拍照识别」页识别');
    }
    const form = new FormData();
    form.append('file', chosen, chosen.name);
    if (mapping) form.append('mapping', JSON.stringify(mapping));
    if (this.mode !== 'ai' || mapping) return api.upload('/api/import_parse_rules', form);
    if (!is_sheet_name(chosen.name)) return this.send_ai_text(await read_text_file(chosen));
    return this.run_ai((job, signal) => {
      form.append('job', job);
      return api.upload('/api/import_parse_excel', form, {signal});
    });
  }

  send_ai_text(text) {
    return this.run_ai((job, signal) => api.post('/api/import_parse_text', {text, job}, {signal}));
  }
}
