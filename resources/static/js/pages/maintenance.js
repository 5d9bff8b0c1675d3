// 维护: merging duplicate rows of a subcategory, deleting whole subcategories, data packages
// (export, merge-import, backups) and clearing data.
// Every step asks first and names what will be lost; the counts come from the service at the
// moment of asking, so they match what the request will remove.

import {api} from '../api.js';
import {confirm_dialog} from '../dialog.js';
import {format_size, h, loading_note, toast, with_busy} from '../ui.js';
import {PackagesCard} from '../shared/packages.js';

// The ledger answers at most this many records.
const LEDGER_LIMIT = 500;

async function stocked_categories() {
  const answer = await api.get('/api/overview');
  const cards = Array.isArray(answer?.cards) ? answer.cards : [];
  return cards.filter((c) => c.key !== 'unclassified');
}

async function stocked_subcats(key) {
  const answer = await api.get(`/api/category/${encodeURIComponent(key)}`);
  return Array.isArray(answer?.subcats) ? answer.subcats : [];
}

// A category select (categories that hold items) and, below it, whatever `on_pick` builds for the
// subcategories of the chosen category.
class CategoryChooser {
  constructor(label, on_pick) {
    this.on_pick = on_pick;
    this.select = h('select', {'aria-label': label});
    this.select.addEventListener('change', () => this.pick());
  }

  async load() {
    const previous = this.select.value;
    let cards;
    try {
      cards = await stocked_categories();
    } catch {
      cards = [];
    }
    this.select.replaceChildren(h('option', {value: ''}, cards.length ? '选择分类' : '库存中没有条目'),
      ...cards.map((c) => h('option', {value: c.key}, `${c.name}（${c.count}）`)));
    this.select.disabled = !cards.length;
    if (cards.some((c) => c.key === previous)) this.select.value = previous;
    await this.pick();
  }

  async pick() {
    const key = this.select.value;
    let subcats = [];
    if (key) {
      try {
        subcats = await stocked_subcats(key);
      } catch {
        subcats = [];
      }
    }
    if (this.select.value === key) this.on_pick(subcats);
  }
}

export async function mount(root) {
  const merge = new MergeCard();
  const remove = new DeleteCard();
  const prune = new PruneCard();
  const packages = new PackagesCard();
  const clear = new ClearCard();
  const reload = () => Promise.all([merge.chooser.load(), remove.chooser.load(), prune.load()]);
  merge.after = reload;
  remove.after = reload;
  packages.after = reload;
  clear.after = reload;
  root.append(merge.element, remove.element, prune.element, packages.element, clear.element);
  await Promise.all([reload(), packages.load()]);
  return null;
}

// ---- pruning old undo snapshots ----

const PRUNE_AGES = [
  {days: 30, label: '30 天前'},
  {days: 90, label: '90 天前'},
  {days: 180, label: '半年前'},
  {days: 365, label: '一年前'},
];

// Every operation keeps a snapshot for the undo list; they are never removed by themselves.
class PruneCard {
  constructor() {
    this.age = h('select', {id: 'maint-prune-age', 'aria-label': '快照的时间'},
      PRUNE_AGES.map((a) => h('option', {value: String(a.days)}, a.label)));
    this.age.value = '90';
    this.age.addEventListener('change', () => this.load());
    this.summary = h('p', {class: 'hint', id: 'maint-prune-summary', 'aria-live': 'polite'}, loading_note());
    this.button = h('button', {type: 'button', class: 'btn danger', id: 'maint-prune'}, '删除旧快照');
    this.button.addEventListener('click', () => this.prune());
    this.element = h('section', {class: 'card', id: 'maint-prune-card'},
      h('h2', {}, '清理撤回快照'),
      h('p', {class: 'hint'},
        '每次操作都会保存一份撤回快照，供「历史」页撤回使用。删除旧快照后，这些操作不能再撤回，出入账本中相应明细也不能再逐条撤回或恢复；库存表不受影响。'),
      h('div', {class: 'maint-row'}, h('label', {class: 'filter-field'}, h('span', {}, '删除'), this.age,
        h('span', {}, '的快照')), this.button),
      this.summary);
  }

  async preview() {
    return api.get(`/api/undo/prune?days=${encodeURIComponent(this.age.value)}`);
  }

  async load() {
    let answer;
    try {
      answer = await this.preview();
    } catch (err) {
      this.summary.textContent = `无法统计撤回快照：${err.message}`;
      return;
    }
    this.summary.textContent = `共 ${answer.total_count} 个快照，${format_size(answer.total_bytes)}；` +
      `其中 ${answer.count} 个早于所选时间，${format_size(answer.bytes)}。`;
    this.button.disabled = !answer.count;
  }

  async prune() {
    const days = Number(this.age.value);
    const label = PRUNE_AGES.find((a) => a.days === days)?.label || `${days} 天前`;
    await ask_then_run(this.button, {
      gather: async () => {
        const facts = await this.preview();
        if (!facts?.count) {
          toast(`没有${label}的撤回快照`, 'info');
          return null;
        }
        return facts;
      },
      question: ({count, bytes}) => ({
        title: '删除旧撤回快照',
        message: [
          `将删除 ${count} 个${label}的撤回快照（${format_size(bytes)}）。`,
          '这些操作将不能再从撤回列表撤回，出入账本中相应明细也不能再逐条撤回或恢复。库存表不受影响。',
          '此操作无法撤销。',
        ],
        confirm: '删除快照',
        danger: true,
      }),
      run: async () => {
        const result = await api.post('/api/undo/prune', {days});
        toast(`已删除 ${result?.count ?? 0} 个撤回快照，释放 ${format_size(result?.bytes)}`, 'success');
        await this.load();
      },
    });
  }
}

// ---- merge duplicates ----

class MergeCard {
  constructor() {
    this.after = async () => {};
    this.subcat = h('select', {'aria-label': '要合并的子分类', disabled: true},
      h('option', {value: ''}, '选择子分类'));
    this.button = h('button', {type: 'button', class: 'btn danger', id: 'maint-merge'}, '合并重复');
    this.button.addEventListener('click', () => this.merge());
    this.chooser = new CategoryChooser('合并：分类', (subcats) => this.fill(subcats));
    this.counts = new Map();
    this.element = h('section', {class: 'card', id: 'maint-merge-card'},
      h('h2', {}, '合并重复条目'),
      h('p', {class: 'hint'},
        '名称/型号、品牌、封装和规格参数都相同的行并入其中的第一行：数量相加，备注合并。合并可在「历史」页的撤回列表中撤回。'),
      h('div', {class: 'maint-row'}, this.chooser.select, this.subcat, this.button));
  }

  fill(subcats) {
    const previous = this.subcat.value;
    this.counts = new Map(subcats.map((s) => [s.name, s.count]));
    this.subcat.replaceChildren(h('option', {value: ''}, '选择子分类'),
      ...subcats.map((s) => h('option', {value: s.name}, `${s.name}（${s.count} 行）`)));
    this.subcat.disabled = !subcats.length;
    if (this.counts.has(previous)) this.subcat.value = previous;
  }

  async merge() {
    const name = this.subcat.value;
    if (!name) {
      toast('请先选择要合并的子分类', 'error');
      return;
    }
    const rows = this.counts.get(name);
    const ok = await confirm_dialog({
      title: '合并重复条目',
      message: [
        `将合并「${name}」中的重复条目（当前 ${rows ?? '?'} 行）。`,
        '名称/型号、品牌、封装和规格参数都相同的行会并入其中的第一行：数量相加（小数部分舍去），备注合并；其余重复行的库位和数据手册链接不会保留。',
        '合并后可在「历史」页的撤回列表中撤回（合并重复）。',
      ],
      confirm: '合并',
      danger: true,
    });
    if (!ok) return;
    await with_busy(this.button, async () => {
      let result;
      try {
        result = await api.post('/api/subcat/merge', {name});
      } catch {
        return; // the client has shown the system's message
      }
      if (!result?.removed) {
        toast(`「${name}」中没有重复条目，未做任何修改`, 'info');
        return;
      }
      toast(`已合并「${name}」：${result.before} 行 → ${result.after} 行（合并掉 ${result.removed} 行）`, 'success');
      await this.after();
    });
  }
}

// ---- delete subcategories ----

class DeleteCard {
  constructor() {
    this.after = async () => {};
    this.chosen = new Map(); // label -> row count, across categories
    this.list = h('div', {class: 'maint-subcats', role: 'group', 'aria-label': '子分类'},
      h('p', {class: 'hint'}, '先选择一个分类。'));
    this.summary = h('div', {class: 'maint-chosen'});
    this.button = h('button', {type: 'button', class: 'btn danger', id: 'maint-delete', disabled: true},
      '删除所选子分类');
    this.button.addEventListener('click', () => this.remove());
    this.chooser = new CategoryChooser('删除：分类', (subcats) => this.fill(subcats));
    this.element = h('section', {class: 'card', id: 'maint-delete-card'},
      h('h2', {}, '删除子分类'),
      h('p', {class: 'hint'}, '删除所选子分类中的全部条目和它们的表格文件。删除可在「历史」页的撤回列表中撤回。'),
      h('div', {class: 'maint-row'}, this.chooser.select),
      this.list,
      h('div', {class: 'maint-row'}, this.summary, h('div', {class: 'spacer'}), this.button));
    this.show_chosen();
  }

  fill(subcats) {
    if (!this.chooser.select.value) {
      this.list.replaceChildren(h('p', {class: 'hint'}, '先选择一个分类。'));
      return;
    }
    // counts may have changed since the label was ticked
    for (const s of subcats) if (this.chosen.has(s.name)) this.chosen.set(s.name, s.count);
    this.list.replaceChildren(...subcats.map((s) => {
      const box = h('input', {type: 'checkbox', value: s.name, checked: this.chosen.has(s.name)});
      box.addEventListener('change', () => {
        if (box.checked) this.chosen.set(s.name, s.count);
        else this.chosen.delete(s.name);
        this.show_chosen();
      });
      return h('label', {class: 'check maint-subcat'}, box, h('span', {}, s.name),
        h('span', {class: 'badge'}, `${s.count} 行`));
    }));
    if (!subcats.length) this.list.replaceChildren(h('p', {class: 'hint'}, '该分类中没有条目。'));
    this.show_chosen();
  }

  show_chosen() {
    const total = [...this.chosen.values()].reduce((a, b) => a + b, 0);
    this.summary.replaceChildren(this.chosen.size
      ? h('span', {}, `已选 ${this.chosen.size} 个子分类，共 ${total} 行：`,
        [...this.chosen.keys()].map((name) => h('span', {class: 'chip'}, name,
          h('button', {type: 'button', class: 'chip-x', 'aria-label': `取消选择 ${name}`, onclick: () => {
            this.chosen.delete(name);
            for (const box of this.list.querySelectorAll('input[type="checkbox"]')) {
              if (box.value === name) box.checked = false;
            }
            this.show_chosen();
          }}, '×'))))
      : h('span', {class: 'hint'}, '未选择子分类'));
    this.button.disabled = this.chosen.size === 0;
  }

  async remove() {
    const chosen = [...this.chosen.entries()];
    if (!chosen.length) return;
    const total = chosen.reduce((a, [, n]) => a + n, 0);
    const ok = await confirm_dialog({
      title: '删除子分类',
      message: [
        `将删除以下 ${chosen.length} 个子分类中的全部 ${total} 行条目及其表格文件：`,
        chosen.map(([name, n]) => `「${name}」${n} 行`).join('、'),
        '删除后可在「历史」页的撤回列表中撤回（删除子分类）。',
      ],
      confirm: '删除',
      danger: true,
    });
    if (!ok) return;
    await with_busy(this.button, async () => {
      let result;
      try {
        result = await api.post('/api/subcat/delete', {names: chosen.map(([name]) => name)});
      } catch {
        return;
      }
      const deleted = Array.isArray(result?.deleted) ? result.deleted : [];
      for (const name of deleted) this.chosen.delete(name);
      if (deleted.length) toast(`已删除子分类：${deleted.join('、')}`, 'success');
      else toast('所选子分类中已没有条目，未做任何修改', 'info');
      await this.after();
    });
  }
}

// ---- clearing data ----

// Counting and clearing show the spinner on the button; the question in between does not.
async function ask_then_run(button, {gather, question, run}) {
  if (button.disabled) return;
  let facts = null;
  try {
    facts = await with_busy(button, gather);
  } catch {
    return; // the client has shown the system's message
  }
  if (!facts) return;
  if (!(await confirm_dialog(question(facts)))) return;
  await with_busy(button, async () => {
    try {
      await run(facts);
    } catch {
      // shown by the client
    }
  });
}

class ClearCard {
  constructor() {
    this.after = async () => {};
    const entry = (id, title, text, label, steps) => {
      const button = h('button', {type: 'button', class: 'btn danger', id}, label);
      button.addEventListener('click', () => ask_then_run(button, steps));
      return h('div', {class: 'maint-clear'},
        h('div', {class: 'grow'}, h('h3', {}, title), h('p', {class: 'hint'}, text)), button);
    };
    this.element = h('section', {class: 'card', id: 'maint-clear-card'},
      h('h2', {}, '清空数据'),
      h('p', {class: 'hint danger-text'}, '清空不会生成撤回快照，无法撤销。'),
      entry('maint-clear-unclassified', '清空未分类元件', '删除全部尚未归类的元件。', '清空未分类',
        this.unclassified_steps()),
      entry('maint-clear-activity', '清空主页操作摘要', '删除主页上的最近操作摘要；出入账本不受影响。', '清空摘要',
        this.activity_steps()),
      entry('maint-clear-all', '清空全部数据',
        '删除全部库存、未分类元件、出入账本、操作摘要、撤回快照和 BOM 清单，只保留设置和背景图片。', '清空全部数据',
        this.all_steps()));
  }

  unclassified_steps() {
    return {
      gather: async () => {
        const count = (await api.get('/api/unclassified'))?.count ?? 0;
        if (!count) {
          toast('没有未分类元件，无需清空', 'info');
          return null;
        }
        return {count};
      },
      question: ({count}) => ({
        title: '清空未分类元件',
        message: [`将删除全部 ${count} 项未分类元件（未分类/未分类.xlsx）。`, '此操作不会生成撤回快照，无法撤销。'],
        confirm: '清空未分类',
        danger: true,
      }),
      run: async ({count}) => {
        const result = await api.post('/api/data/clear', {scope: 'unclassified'});
        toast(`已清空 ${result?.cleared ?? count} 项未分类元件`, 'success');
        await this.after();
      },
    };
  }

  activity_steps() {
    return {
      gather: async () => ({}),
      question: () => ({
        title: '清空主页操作摘要',
        message: ['将删除主页上的全部操作摘要（activity_log.jsonl）。', '出入账本、撤回列表和库存表不受影响。此操作无法撤销。'],
        confirm: '清空摘要',
        danger: true,
      }),
      run: async () => {
        const result = await api.post('/api/data/clear', {scope: 'activity'});
        toast(result?.message || '主页操作摘要已清除', 'success');
      },
    };
  }

  all_steps() {
    return {
      gather: async () => {
        const [dashboard, unclassified] = await Promise.all([api.get('/api/dashboard'), api.get('/api/unclassified')]);
        let ledger = null;
        try {
          const answer = await api.get('/api/ledger', {quiet: true});
          ledger = Array.isArray(answer?.records) ? answer.records.length : null;
        } catch {
          // the count only words the question
        }
        return {stats: dashboard?.stats || {}, uncat: unclassified?.count ?? 0, ledger};
      },
      question: ({stats, uncat, ledger}) => {
        const stock = Math.max(0, (stats.items ?? 0) - uncat);
        const ledger_text = ledger === null
          ? '出入账本'
          : `出入账本（${ledger >= LEDGER_LIMIT ? '至少 ' : ''}${ledger} 条记录）`;
        return {
          title: '清空全部数据',
          message: [
            `将删除数据目录中的全部数据：${stats.subcats ?? 0} 个子分类中的 ${stock} 行库存条目、${uncat} 项未分类元件、` +
              `${ledger_text}、主页操作摘要、撤回快照、BOM 清单，以及导出文件和缓存等其他文件夹。`,
            '只保留设置文件（settings.json）和背景图片。',
            '此操作无法撤销；如需保留数据，请先导出数据包备份。',
          ],
          confirm: '全部清空',
          danger: true,
        };
      },
      run: async () => {
        const result = await api.post('/api/data/clear', {scope: 'all'});
        const folders = Array.isArray(result?.cleared?.categories) ? result.cleared.categories.length : 0;
        const logs = result?.cleared?.activity ? '，以及出入账本和操作摘要' : '';
        toast(`已清空全部数据（删除了 ${folders} 个文件夹${logs}）`, 'success');
        await this.after();
      },
    };
  }
}
