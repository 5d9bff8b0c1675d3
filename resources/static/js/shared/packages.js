// Data packages on the maintenance page: export to a ZIP, import of a ZIP (after a full backup of
// the data directory) and the list of those backups.
// An import merges, so the confirmation says what it merges and where the backup goes before
// anything is sent. A package that would add the stock to itself (this installation's own export,
// or a table exactly as stored) is answered with a question instead: merge anyway, or restore
// (replace the package's tables with its rows). The result lists what each table received.

import {api} from '../api.js';
import {choice_dialog, confirm_dialog} from '../dialog.js';
import {accept_drops, format_size, h, toast, with_busy} from '../ui.js';
import {format_count} from '../quantity.js';

function bridge(method) {
  const q = window.quillbin;
  return q && typeof q[method] === 'function' ? q[method].bind(q) : null;
}

function open_folder_button(folder) {
  const open_dir = bridge('open_dir');
  if (!open_dir || !folder) return null;
  return h('button', {type: 'button', class: 'btn', onclick: async () => {
    try {
      await open_dir(folder);
    } catch (err) {
      toast(`无法打开文件夹：${err?.message || err}`, 'error');
    }
  }}, '打开所在文件夹');
}

function parent_folder(file) {
  const at = file.lastIndexOf('/');
  return at > 0 ? file.slice(0, at) : file;
}

export class PackagesCard {
  constructor() {
    this.after = async () => {};
    this.root = '';
    this.out_dir = h('input', {type: 'text', id: 'pkg-out-dir', autocomplete: 'off', spellcheck: 'false',
      placeholder: '留空则导出到数据目录下的 exports 文件夹', 'aria-label': '导出到文件夹'});
    const choose_dir = bridge('choose_dir');
    const browse = choose_dir
      ? h('button', {type: 'button', class: 'btn', onclick: async () => {
        try {
          const chosen = await choose_dir();
          if (typeof chosen === 'string' && chosen) this.out_dir.value = chosen;
        } catch (err) {
          toast(`无法打开文件夹选择窗口：${err?.message || err}`, 'error');
        }
      }}, '浏览')
      : null;
    this.export_button = h('button', {type: 'button', class: 'btn primary', id: 'pkg-export'}, '导出数据包');
    this.export_button.addEventListener('click', () => this.export());
    this.export_result = h('div', {id: 'pkg-export-result', class: 'pkg-result'});

    this.file_input = h('input', {type: 'file', accept: '.zip,application/zip', id: 'pkg-file', hidden: true});
    this.file_input.addEventListener('change', () => {
      const file = this.file_input.files?.[0];
      this.file_input.value = '';
      if (file) this.import(file);
    });
    this.import_button = h('button', {type: 'button', class: 'btn', id: 'pkg-import'}, '选择 .zip 数据包');
    this.import_button.addEventListener('click', () => this.file_input.click());
    this.drop = h('div', {class: 'pkg-drop', id: 'pkg-drop'},
      h('p', {}, '把 .zip 数据包拖到这里，或'), this.import_button, this.file_input);
    accept_drops(this.drop, (files) => this.import(files[0]));
    this.import_result = h('div', {id: 'pkg-import-result', class: 'pkg-result'});

    this.backups = h('div', {id: 'pkg-backups'});

    this.element = h('section', {class: 'card', id: 'maint-packages-card'},
      h('h2', {}, '数据包'),
      h('p', {class: 'hint'},
        '数据包（.zip）包含全部有条目的子分类表格、未分类元件和 BOM 清单，可带到另一台电脑导入，或作为手动备份。',
        '日志、设置、撤回快照和以前的导出文件不会打包。'),
      h('h3', {}, '导出'),
      h('div', {class: 'maint-row'}, h('div', {class: 'grow'}, this.out_dir), browse, this.export_button),
      this.export_result,
      h('h3', {}, '导入'),
      h('p', {class: 'hint'}, '导入会与现有数据合并，数量相加；导入本机导出的数据包时会先询问，可改为「恢复」，' +
        '用数据包中的表格替换现有的同名表格。导入前都会把整个数据目录完整备份一份。'),
      this.drop,
      this.import_result,
      h('h3', {}, '导入前的备份'),
      this.backups);
  }

  // How many backups an import leaves: the setting backups_kept, changed here where the backups are.
  keep_control(kept) {
    const input = h('input', {type: 'number', id: 'pkg-backups-kept', min: 1, max: 100, step: 1,
      value: String(kept), 'aria-label': '保留的备份份数', class: 'pkg-keep-input'});
    const save = h('button', {type: 'button', class: 'btn', id: 'pkg-backups-kept-save'}, '保存');
    save.addEventListener('click', () => with_busy(save, async () => {
      const n = Number(input.value);
      if (!Number.isInteger(n) || n < 1 || n > 100) {
        toast('保留份数必须是 1~100 的整数', 'error');
        return;
      }
      try {
        await api.post('/api/settings', {backups_kept: n});
      } catch {
        return; // the client has shown the service's message
      }
      toast(`导入数据包后将只保留最近 ${n} 份备份`, 'success');
      await this.load();
    }));
    return h('div', {class: 'maint-row', id: 'pkg-keep-row'},
      h('label', {for: 'pkg-backups-kept'}, '导入后只保留最近'), input, h('span', {}, '份备份（更早的自动删除）'), save);
  }

  async load() {
    let answer;
    try {
      answer = await api.get('/api/data/backups', {quiet: true});
    } catch (err) {
      this.backups.replaceChildren(h('p', {class: 'hint'}, `无法读取备份列表：${err.message}`));
      return;
    }
    this.root = answer.root || '';
    const list = answer.backups || [];
    const keep = this.keep_control(answer.kept ?? 10);
    if (!list.length) {
      this.backups.replaceChildren(h('p', {class: 'hint'}, answer.root
        ? `还没有备份。导入数据包时会备份到 ${answer.root}。`
        : '还没有备份。'), keep);
      return;
    }
    this.backups.replaceChildren(
      h('p', {class: 'hint', id: 'pkg-backup-summary'},
        `备份文件夹：${answer.root} · 共 ${format_count(list.length)} 份，占用 ${format_size(answer.total_size)}`),
      keep,
      h('div', {class: 'inv-table-wrap'}, h('table', {class: 'inv-table pkg-table', id: 'pkg-backup-table'},
        h('thead', {}, h('tr', {}, h('th', {}, '备份'), h('th', {}, '大小'), h('th', {}, '文件数'))),
        h('tbody', {}, list.map((b) => h('tr', {},
          h('td', {title: b.path}, b.name),
          h('td', {class: 'num'}, format_size(b.size)),
          h('td', {class: 'num'}, format_count(b.files))))))));
  }

  async export() {
    await with_busy(this.export_button, async () => {
      const out_dir = this.out_dir.value.trim();
      let result;
      try {
        result = await api.post('/api/data/export', out_dir ? {out_dir} : {});
      } catch {
        return; // the client has shown the service's message
      }
      this.export_result.replaceChildren(h('p', {},
        `已导出 ${format_count(result.subcats)} 个表格、${format_count(result.items)} 行条目：`,
        h('code', {id: 'pkg-export-path'}, result.path)),
        h('div', {class: 'maint-row'}, open_folder_button(parent_folder(result.path))));
      toast(`数据包已导出：${result.filename}`, 'success');
    });
  }

  async import(file) {
    if (!file.name.toLowerCase().endsWith('.zip')) {
      toast('仅支持 .zip 数据包', 'error');
      return;
    }
    const ok = await confirm_dialog({
      title: '导入数据包',
      message: [
        `将把「${file.name}」（${format_size(file.size)}）中的数据合并到当前库存。`,
        '合并，不替换：名称/型号、品牌、封装和规格参数都相同的条目数量相加，其余作为新条目加入；现有条目不会被删除。' +
          '未分类元件加入未分类列表，BOM 清单中已有的同一清单会跳过。',
        `导入前会把整个数据目录完整备份到 ${this.root || '程序目录下的 backups 文件夹'}；` +
          '每个被修改的表格都可在「历史」页的撤回列表中撤回。',
      ],
      confirm: '备份并导入',
    });
    if (!ok) return;
    await with_busy(this.import_button, async () => {
      let result;
      try {
        result = await this.send(file, '');
      } catch (err) {
        if (err.status !== 409 || !err.body?.needs_choice) {
          this.failed(err);
          return;
        }
        const mode = await this.ask(err);
        if (!mode) {
          this.import_result.replaceChildren(h('p', {class: 'hint'}, '已取消导入，未做任何修改。'));
          return;
        }
        this.import_result.replaceChildren(h('p', {class: 'hint'},
          mode === 'restore' ? '正在备份并恢复，请稍候…' : '正在备份并导入，请稍候…'));
        try {
          result = await this.send(file, mode);
        } catch (again) {
          this.failed(again);
          return;
        }
      }
      this.show_import(result);
      this.import_result.scrollIntoView({block: 'nearest'});
      toast(result.mode === 'restore'
        ? `恢复完成：${format_count((result.tables || []).length)} 个表格`
        : `导入完成：新增 ${format_count(result.items)} 行`, 'success');
      await this.load();
      await this.after();
    });
  }

  send(file, mode) {
    const form = new FormData();
    form.append('file', file, file.name);
    if (!mode) this.import_result.replaceChildren(h('p', {class: 'hint'}, '正在备份并导入，请稍候…'));
    return api.upload(`/api/data/import${mode ? `?mode=${mode}` : ''}`, form, {quiet: true});
  }

  failed(err) {
    toast(err.message, 'error');
    this.import_result.replaceChildren(h('p', {class: 'danger-text'}, err.message));
  }

  // The service's reason first, then what each choice does.
  ask(err) {
    const same = err.body.same_tables || [];
    return choice_dialog({
      title: err.body.own ? '这是本机导出的数据包' : '数据包与现有库存相同',
      message: [
        err.message,
        '恢复：用数据包中的表格替换现有的同名表格' + (same.length ? `（${same.join('、')} 等）` : '') +
          '，数据包中没有的表格不变；导出之后的出入库会被替换掉。',
        '合并：名称/型号、品牌、封装和规格参数都相同的条目数量相加。',
        `两种方式都会先把整个数据目录完整备份到 ${this.root || '程序目录下的 backups 文件夹'}，` +
          '每个被修改的表格都可在「历史」页的撤回列表中撤回。',
      ],
      choices: [
        {value: 'merge', label: '仍然合并'},
        {value: 'restore', label: '恢复', kind: 'primary'},
      ],
    });
  }

  show_import(result) {
    const restore = result.mode === 'restore';
    const outcome = (t) => {
      const parts = [];
      if (t.added || (!t.merged && !t.replaced)) parts.push(`${restore ? '写入' : '新增'} ${format_count(t.added)} 行`);
      if (t.merged) parts.push(`合并 ${format_count(t.merged)} 行（数量相加）`);
      if (t.replaced) parts.push(`替换原有 ${format_count(t.replaced)} 行`);
      return parts.join('，');
    };
    const tables = (result.tables || []).map((t) => h('tr', {}, h('td', {}, t.label), h('td', {}, outcome(t))));
    const skipped = Object.entries(result.detail || {}).filter(([, value]) => typeof value !== 'number')
      .map(([label, value]) => h('tr', {class: 'is-skipped'}, h('td', {}, label), h('td', {}, String(value))));
    const rows = [...tables, ...skipped];
    const bom = `BOM 清单导入 ${result.bom_lists ?? 0} 个，已存在而跳过 ${result.bom_lists_skipped ?? 0} 个。`;
    this.import_result.replaceChildren(
      h('p', {}, restore
        ? `恢复完成：${format_count(tables.length)} 个表格已换成数据包中的内容；${bom}`
        : `导入完成：${format_count(result.subcats)} 项，新增 ${format_count(result.items)} 行条目；${bom}`),
      result.backup ? h('p', {class: 'hint'}, `${restore ? '恢复' : '导入'}前的备份：`, h('code', {}, result.backup)) : null,
      rows.length
        ? h('div', {class: 'inv-table-wrap'}, h('table', {class: 'inv-table pkg-table', id: 'pkg-import-table'},
          h('thead', {}, h('tr', {}, h('th', {}, '表格'), h('th', {}, '结果'))), h('tbody', {}, rows)))
        : h('p', {class: 'hint'}, '数据包中没有可导入的条目。'),
      restore ? null : h('p', {class: 'hint'}, '与现有条目合并的行只增加数量，不计入“新增”。'));
  }
}
