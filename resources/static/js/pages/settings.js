// 设置: data path, look, AI service and online sync, read from and saved to /api/settings, and
// below the form the release check.
// Look changes are previewed live; leaving the page with unsaved changes asks first, and leaving
// without saving restores the saved look.

import {api, data_url} from '../api.js';
import {BG_FILLS, FONT_FAMILIES, LOOK_NUMBERS, THEMES, apply_look, look_number} from '../look.js';
import {guard_leaving} from '../leave_guard.js';
import {failure_card, h, loading_note, toast, with_busy} from '../ui.js';
import {update_card} from '../shared/update_check.js';

const SYNC_BLOCKS = [
  {key: 'gitee_sync', provider: 'gitee', title: 'Gitee 同步', example: 'https://gitee.com/用户名/仓库.git'},
  {key: 'git_sync', provider: 'git', title: 'GitHub 同步', example: 'https://github.com/用户名/仓库.git'},
];

const SYNC_FIELDS = [
  {key: 'remote_url', label: '远端仓库地址'},
  {key: 'local_dir', label: '本地工作目录', placeholder: '本机上存放仓库副本的文件夹'},
  {key: 'branch', label: '分支', placeholder: 'main'},
  {key: 'events_dir', label: '事件目录', placeholder: 'events'},
  {key: 'username', label: '用户名', placeholder: '写入同步事件的名字'},
];

const AI_PROVIDERS = [
  {value: 'online', label: '在线服务（OpenAI 兼容接口）'},
  {value: 'ollama', label: '本地 Ollama'},
];

function has_bridge() {
  return Boolean(window.quillbin && typeof window.quillbin.choose_dir === 'function');
}

function text_input(id, attrs = {}) {
  return h('input', {type: 'text', id, autocomplete: 'off', spellcheck: 'false', ...attrs});
}

function field(label, input, ...extra) {
  return h('div', {class: 'field'}, h('label', {for: input.id}, label), input, ...extra);
}

function options(list) {
  return list.map((o) => h('option', {value: o.value}, o.label));
}

function select_value(select, value, fallback) {
  const known = [...select.options].some((o) => o.value === value);
  select.value = known ? value : fallback;
}

export async function mount(root, ctx) {
  root.append(loading_note('正在读取设置…'));
  let initial;
  try {
    initial = await api.get('/api/settings');
  } catch (err) {
    root.replaceChildren(failure_card('无法读取设置', err, () => {
      root.replaceChildren();
      mount(root, ctx);
    }));
    return null;
  }
  ctx.set_settings(initial);
  const form = new SettingsForm(ctx, initial);
  root.replaceChildren(form.element, update_card());
  const release = guard_leaving({dirty: () => form.dirty, what: '设置', save: () => form.save()});
  return async () => {
    await release();
    apply_look(form.saved);
  };
}

class SettingsForm {
  constructor(ctx, settings) {
    this.ctx = ctx;
    this.saved = settings;
    this.background = '';
    this.theme = 'light-blue';
    this.el = {};
    this.element = h('form', {class: 'settings', novalidate: true, onsubmit: (e) => {
      e.preventDefault();
      this.save();
    }},
      this.data_card(), this.look_card(), this.ai_card(), this.sync_card(), this.save_bar());
    this.fill(settings);
  }

  // ---- sections ----

  data_card() {
    const el = this.el;
    el.data_dir = text_input('set-data_dir', {placeholder: '留空则使用程序目录下的 data 文件夹'});
    const row = h('div', {class: 'row'}, h('div', {class: 'grow'}, el.data_dir));
    if (has_bridge()) {
      const browse = h('button', {class: 'btn', type: 'button'}, '浏览');
      browse.addEventListener('click', () => with_busy(browse, async () => {
        try {
          const chosen = await window.quillbin.choose_dir();
          if (typeof chosen === 'string' && chosen) el.data_dir.value = chosen;
        } catch (err) {
          toast(`无法打开文件夹选择窗口：${err?.message || err}`, 'error');
        }
      }));
      row.append(browse);
    }
    el.resolved = h('code', {id: 'set-resolved'});
    return h('section', {class: 'card'},
      h('h2', {}, '数据路径'),
      h('div', {class: 'field'}, h('label', {for: 'set-data_dir'}, '数据目录'), row),
      h('p', {class: 'hint'}, '当前使用的数据目录：', el.resolved),
      h('p', {class: 'hint'}, '更改后点击“保存设置”，从下一次操作起使用新的目录；原目录中的文件不会被移动。'));
  }

  look_card() {
    const el = this.el;
    const themes = h('div', {class: 'theme-choices', role: 'radiogroup', 'aria-label': '主题'});
    el.themes = THEMES.map((t) => {
      const radio = h('input', {type: 'radio', name: 'qb-theme', value: t.value, onchange: () => {
        this.theme = t.value;
        this.preview();
      }});
      themes.append(h('label', {class: 'theme-choice', dataset: {theme: t.value}},
        radio, h('span', {class: 'swatch', style: `background:${t.swatch}`}), t.label));
      return radio;
    });

    el.bg_preview = h('div', {class: 'bg-preview', id: 'set-bg-preview'});
    el.bg_file = h('input', {type: 'file', id: 'set-bg-file', hidden: true,
      accept: '.png,.jpg,.jpeg,.webp,.bmp,image/png,image/jpeg,image/webp,image/bmp',
      onchange: () => this.upload_background()});
    el.bg_upload = h('button', {class: 'btn', type: 'button', onclick: () => el.bg_file.click()},
      '上传图片');
    const clear = h('button', {class: 'btn danger', type: 'button', onclick: () => {
      this.set_background('');
      this.preview();
    }}, '清除背景');
    el.bg_fill = h('select', {id: 'set-bg_fill', onchange: () => this.preview()}, options(BG_FILLS));
    el.font_family = h('select', {id: 'set-font_family', onchange: () => this.preview()},
      options(FONT_FAMILIES));

    const sliders = h('div', {class: 'sliders'}, LOOK_NUMBERS.map((n) => this.slider(n)));

    return h('section', {class: 'card'},
      h('h2', {}, '外观'),
      h('div', {class: 'field'}, h('span', {class: 'field-label'}, '主题'), themes),
      h('div', {class: 'bg-block', style: 'margin-top:1rem'},
        el.bg_preview,
        h('div', {class: 'field', style: 'flex:1;min-width:16rem'},
          h('span', {class: 'field-label'}, '背景图片'),
          h('div', {class: 'row'}, el.bg_upload, clear, el.bg_file),
          h('p', {class: 'hint'}, '支持 png / jpg / webp / bmp，上传后预览，保存后生效。'),
          h('div', {class: 'grid', style: 'margin-top:0.6rem'},
            field('背景填充方式', el.bg_fill), field('字体', el.font_family)))),
      sliders);
  }

  slider(spec) {
    const range = h('input', {type: 'range', min: spec.min, max: spec.max, step: 1,
      'aria-label': spec.label});
    const number = h('input', {type: 'number', id: `set-${spec.key}`, min: spec.min, max: spec.max,
      step: 1});
    range.addEventListener('input', () => {
      number.value = range.value;
      this.preview();
    });
    // The typed value goes to the server as typed; it clamps and answers the stored value.
    number.addEventListener('input', () => {
      range.value = String(look_number({[spec.key]: number.value}, spec.key));
      this.preview();
    });
    this.el[spec.key] = number;
    this.el[`${spec.key}_range`] = range;
    return h('div', {class: 'slider-row'},
      h('label', {for: number.id}, spec.label), range,
      h('span', {class: 'unit'}, number, spec.key === 'dark_strength' ? '' : '%'));
  }

  ai_card() {
    const el = this.el;
    el.ai_provider = h('select', {id: 'set-ai-provider', onchange: () => {
      this.update_ai_hint();
      if (el.ai_provider.value === 'ollama') this.load_models();
    }}, options(AI_PROVIDERS));
    el.ai_base_url = text_input('set-ai-base_url', {placeholder: 'https://…'});
    el.ai_api_key = h('input', {type: 'password', id: 'set-ai-api_key', autocomplete: 'new-password'});
    el.ai_model = text_input('set-ai-model');
    el.ai_state = h('span', {class: 'badge'});
    el.ai_key_hint = h('p', {class: 'hint'});

    el.ai_models = h('select', {id: 'set-ai-ollama-models', 'aria-label': '本地模型', disabled: true,
      onchange: () => {
        if (el.ai_models.value) el.ai_model.value = el.ai_models.value;
      }}, h('option', {value: ''}, '（未检测）'));
    el.ai_models_refresh = h('button', {type: 'button', class: 'btn', id: 'set-ai-ollama-refresh',
      onclick: () => this.load_models()}, '检测本地模型');
    el.ai_models_note = h('p', {class: 'hint', id: 'set-ai-ollama-note', role: 'status'});
    el.ai_ollama = h('div', {class: 'field', hidden: true},
      h('label', {for: el.ai_models.id}, '本地模型'),
      h('div', {class: 'row'}, h('div', {class: 'grow'}, el.ai_models), el.ai_models_refresh),
      el.ai_models_note);

    el.ai_test = h('button', {type: 'button', class: 'btn', id: 'set-ai-test', onclick: () => this.test_ai()},
      '测试连接');
    el.ai_test_result = h('span', {class: 'save-status', id: 'set-ai-test-result', role: 'status'});
    return h('section', {class: 'card'},
      h('h2', {}, 'AI 服务', el.ai_state),
      h('div', {class: 'grid'},
        field('服务类型', el.ai_provider),
        field('服务地址', el.ai_base_url),
        field('API 密钥', el.ai_api_key, el.ai_key_hint),
        field('模型', el.ai_model),
        el.ai_ollama),
      h('div', {class: 'row ai-test-row'}, el.ai_test, el.ai_test_result),
      h('p', {class: 'hint'}, '测试连接使用已保存的设置，向模型发送一句很短的话并显示它的回复。'));
  }

  update_ai_hint() {
    const ollama = this.el.ai_provider.value === 'ollama';
    this.el.ai_key_hint.textContent = ollama
      ? '本地 Ollama 不需要密钥；留空保存会清除已保存的密钥。'
      : '留空表示不修改已保存的密钥；密钥保存在系统凭据库中，不会显示。';
    this.el.ai_base_url.placeholder = ollama ? '留空使用本机 Ollama' : 'https://…';
    this.el.ai_ollama.hidden = !ollama;
  }

  // The fields differ from what is saved: the test would not try what the user sees.
  ai_unsaved() {
    const ai = this.saved.ai || {};
    const el = this.el;
    return el.ai_provider.value !== (ai.provider || 'online') || el.ai_base_url.value !== (ai.base_url ?? '') ||
      el.ai_model.value !== (ai.model ?? '') || el.ai_api_key.value !== '';
  }

  async test_ai() {
    const el = this.el;
    const show = (text, kind) => {
      el.ai_test_result.textContent = text;
      el.ai_test_result.className = `save-status ${kind}`;
    };
    if (this.ai_unsaved()) {
      show('AI 设置有未保存的修改，请先点击“保存设置”，再测试连接。', 'error');
      return;
    }
    await with_busy(el.ai_test, async () => {
      show('正在连接 AI 服务…', '');
      try {
        const answer = await api.post('/api/ai_test', {}, {quiet: true});
        show(`连接成功，模型回复：${answer.reply}`, 'ok');
      } catch (err) {
        show(`连接失败：${err.message}`, 'error');
      }
    });
  }

  async load_models() {
    const el = this.el;
    const note = (text, kind = '') => {
      el.ai_models_note.textContent = text;
      el.ai_models_note.className = `hint ${kind}`;
    };
    await with_busy(el.ai_models_refresh, async () => {
      note('正在检测本地 Ollama…');
      let answer;
      try {
        // a server that is not running answers with an error text, which the client reports
        answer = await api.get('/api/ollama/models', {quiet: true});
      } catch (err) {
        el.ai_models.replaceChildren(h('option', {value: ''}, '（无）'));
        el.ai_models.disabled = true;
        note(err.message, 'error');
        return;
      }
      const models = Array.isArray(answer?.models) ? answer.models : [];
      el.ai_models.replaceChildren(
        h('option', {value: ''}, models.length ? '选择本地模型…' : '（没有模型）'),
        ...models.map((m) => h('option', {value: m.name}, `${m.name}（${Number(m.size_gb || 0).toFixed(2)} GB）`)));
      el.ai_models.disabled = models.length === 0;
      el.ai_models.value = models.some((m) => m.name === el.ai_model.value) ? el.ai_model.value : '';
      note(models.length
        ? `本地 Ollama 运行中，共 ${models.length} 个模型；选择后点击“保存设置”。服务地址留空即使用 ${answer.base_url}。`
        : 'Ollama 已运行，但还没有模型：请用 `ollama pull qwen2.5:7b` 拉取模型。', models.length ? 'ok' : 'error');
    });
  }

  sync_card() {
    const el = this.el;
    const choice = h('div', {class: 'row', role: 'radiogroup', 'aria-label': '当前使用的同步服务'});
    el.sync_provider = SYNC_BLOCKS.map((b) => {
      const radio = h('input', {type: 'radio', name: 'qb-sync-provider', value: b.provider,
        id: `set-sync_provider-${b.provider}`, onchange: () => this.mark_active_sync()});
      choice.append(h('label', {class: 'check'}, radio, b.provider === 'git' ? 'GitHub' : 'Gitee'));
      return radio;
    });
    el.sync = {};
    const blocks = SYNC_BLOCKS.map((b) => {
      const inputs = {};
      inputs.enabled = h('input', {type: 'checkbox', id: `set-${b.key}-enabled`});
      inputs.state = h('span', {class: 'badge'});
      const fields = SYNC_FIELDS.map((f) => {
        inputs[f.key] = text_input(`set-${b.key}-${f.key}`,
          {placeholder: f.key === 'remote_url' ? b.example : f.placeholder || ''});
        return field(f.label, inputs[f.key]);
      });
      inputs.block = h('fieldset', {class: 'sync-block', dataset: {block: b.key}},
        h('header', {}, h('h3', {}, b.title), inputs.state, h('span', {class: 'spacer'}),
          h('label', {class: 'check', for: inputs.enabled.id}, inputs.enabled, '启用')),
        fields);
      el.sync[b.key] = inputs;
      return inputs.block;
    });
    return h('section', {class: 'card'},
      h('h2', {}, '在线同步'),
      h('div', {class: 'field'}, h('span', {class: 'field-label'}, '当前使用'), choice),
      h('div', {class: 'sync-blocks'}, blocks),
      h('p', {class: 'hint'}, '地址中的密码或令牌保存在系统凭据库中，界面只显示 ****；保持 **** 不变即沿用已保存的令牌。'));
  }

  mark_active_sync() {
    const provider = this.el.sync_provider.find((r) => r.checked)?.value;
    for (const b of SYNC_BLOCKS) {
      this.el.sync[b.key].block.classList.toggle('active', b.provider === provider);
    }
  }

  save_bar() {
    this.el.save = h('button', {class: 'btn primary', type: 'submit'}, '保存设置');
    this.el.status = h('span', {class: 'save-status', id: 'set-save-status', role: 'status'});
    return h('div', {class: 'save-bar'}, this.el.status, this.el.save);
  }

  // ---- state ----

  fill(s) {
    const el = this.el;
    el.data_dir.value = s.data_dir ?? '';
    el.resolved.textContent = s.resolved_data_dir || '（未知）';

    this.theme = typeof s.theme === 'string' ? s.theme : 'light-blue';
    for (const radio of el.themes) radio.checked = radio.value === this.theme;
    this.set_background(typeof s.background === 'string' ? s.background : '');
    select_value(el.bg_fill, s.bg_fill, 'cover');
    select_value(el.font_family, s.font_family, 'system');
    for (const n of LOOK_NUMBERS) {
      const value = Number.isFinite(Number(s[n.key])) ? Number(s[n.key]) : n.def;
      el[n.key].value = String(value);
      el[`${n.key}_range`].value = String(look_number(s, n.key));
    }

    const ai = s.ai || {};
    select_value(el.ai_provider, ai.provider, 'online');
    el.ai_base_url.value = ai.base_url ?? '';
    el.ai_api_key.value = '';
    el.ai_api_key.placeholder = ai.api_key_masked || '未设置';
    el.ai_model.value = ai.model ?? '';
    el.ai_state.textContent = ai.configured ? '密钥已设置' : '未设置密钥';
    el.ai_state.classList.toggle('ok', Boolean(ai.configured));
    this.update_ai_hint();
    if (el.ai_provider.value === 'ollama' && !this.models_checked) {
      this.models_checked = true;
      this.load_models();
    }

    for (const radio of el.sync_provider) radio.checked = radio.value === (s.sync_provider || 'gitee');
    for (const b of SYNC_BLOCKS) {
      const block = s[b.key] || {};
      const inputs = el.sync[b.key];
      inputs.enabled.checked = Boolean(block.enabled);
      for (const f of SYNC_FIELDS) inputs[f.key].value = block[f.key] ?? '';
      inputs.state.textContent = block.configured ? '已配置' : '未配置';
      inputs.state.classList.toggle('ok', Boolean(block.configured));
    }
    this.mark_active_sync();
    this.unchanged = JSON.stringify(this.collect());
  }

  get dirty() {
    return JSON.stringify(this.collect()) !== this.unchanged;
  }

  set_background(path) {
    this.background = path;
    const box = this.el.bg_preview;
    if (path) {
      const img = h('img', {src: data_url(path), alt: '背景预览'});
      img.addEventListener('error', () => box.replaceChildren('图片无法显示'));
      box.replaceChildren(img);
    } else {
      box.replaceChildren('未设置背景');
    }
  }

  look_values() {
    const look = {
      theme: this.theme,
      background: this.background,
      bg_fill: this.el.bg_fill.value,
      font_family: this.el.font_family.value,
    };
    for (const n of LOOK_NUMBERS) look[n.key] = this.el[n.key].value;
    return look;
  }

  preview() {
    apply_look(this.look_values());
  }

  // Everything the page holds; blank number fields are left out so the stored value stays.
  collect() {
    const el = this.el;
    const body = {
      data_dir: el.data_dir.value,
      theme: this.theme,
      background: this.background,
      bg_fill: el.bg_fill.value,
      font_family: el.font_family.value,
    };
    for (const n of LOOK_NUMBERS) {
      const text = el[n.key].value.trim();
      if (text !== '') body[n.key] = Number.isFinite(Number(text)) ? Number(text) : text;
    }
    body.ai = {
      provider: el.ai_provider.value,
      base_url: el.ai_base_url.value,
      api_key: el.ai_api_key.value,
      model: el.ai_model.value,
    };
    body.sync_provider = el.sync_provider.find((r) => r.checked)?.value || 'gitee';
    for (const b of SYNC_BLOCKS) {
      const inputs = el.sync[b.key];
      const block = {enabled: inputs.enabled.checked};
      for (const f of SYNC_FIELDS) block[f.key] = inputs[f.key].value;
      body[b.key] = block;
    }
    return body;
  }

  set_status(text, kind = '') {
    this.el.status.textContent = text;
    this.el.status.className = `save-status ${kind}`;
  }

  // The message of a refused setting, shown under its field.
  show_field_problem(field, message) {
    const input = {data_dir: this.el.data_dir, 'ai.base_url': this.el.ai_base_url}[field];
    if (!input) return false;
    const note = h('p', {class: 'hint error field-problem', role: 'alert', dataset: {field}}, message);
    input.setAttribute('aria-invalid', 'true');
    input.closest('.field').append(note);
    input.focus();
    return true;
  }

  clear_field_problems() {
    for (const note of this.element.querySelectorAll('.field-problem')) note.remove();
    for (const input of this.element.querySelectorAll('[aria-invalid]')) input.removeAttribute('aria-invalid');
  }

  async save() {
    this.clear_field_problems();
    this.set_status('正在保存…');
    // The plain settings are saved at once; what takes long is the system's key store, which may
    // be waiting for the user's password in a window of its own.
    const slow = setTimeout(() => this.set_status(
      '正在保存密钥…系统的密钥库可能正在另一个窗口中请求密码，请切换到该窗口解锁或确认。'), 2000);
    await with_busy(this.el.save, async () => {
      try {
        const answer = await api.post('/api/settings', this.collect(), {quiet: true});
        this.saved = answer;
        this.ctx.set_settings(answer);
        this.fill(answer);
        this.set_status('设置已保存', 'ok');
        toast('设置已保存', 'success');
      } catch (err) {
        const on_field = this.show_field_problem(err.body?.field, err.message);
        this.set_status(on_field ? '未保存：请先更正标出的设置' : err.message, 'error');
        toast(err.message, 'error');
      } finally {
        clearTimeout(slow);
      }
    });
  }

  async upload_background() {
    const file = this.el.bg_file.files[0];
    this.el.bg_file.value = '';
    if (!file) return;
    await with_busy(this.el.bg_upload, async () => {
      const form = new FormData();
      form.append('file', file, file.name);
      try {
        const answer = await api.upload('/api/settings/background', form);
        this.set_background(answer.background);
        this.preview();
        this.set_status('背景图片已上传，保存后生效');
      } catch (err) {
        this.set_status(err.message, 'error');
      }
    });
  }
}
