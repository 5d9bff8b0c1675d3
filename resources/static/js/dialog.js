// Modal dialogs shared by the pages, built on <dialog> so that focus, Escape and the backdrop
// behave as the platform does.
//
//   await confirm_dialog({title, message, confirm: '删除', danger: true})  -> true / false
//   await choice_dialog({title, message, choices: [{value, label, kind}]})  -> value / null
//   await form_dialog({title, message, fields: [{name, label, type, value, min, step, options, rows}],
//                      confirm: '确定', check: (values) => error text or '',
//                      act: async (values) => error text or ''})  -> values / null
//
// A form dialog keeps itself open while `check` returns an error text, or while `act` (the
// request the dialog stands for) answers one, and shows that text in the dialog, so a wrong
// amount is corrected where it was typed.

import {h} from './ui.js';

let dialog_serial = 0;

// The dialog's heading, which also names the dialog for assistive technology.
function dialog_title(dialog, title) {
  const id = `qb-dialog-title-${++dialog_serial}`;
  dialog.setAttribute('aria-labelledby', id);
  return h('h2', {class: 'dialog-title', id}, title);
}

function open_modal(build) {
  return new Promise((resolve) => {
    let settled = false;
    const dialog = h('dialog', {class: 'qb-dialog'});
    const finish = (value) => {
      if (settled) return;
      settled = true;
      dialog.close();
      dialog.remove();
      resolve(value);
    };
    dialog.addEventListener('cancel', (event) => {
      event.preventDefault();
      finish(null);
    });
    build(dialog, finish);
    document.body.append(dialog);
    dialog.showModal();
    // A safe primary choice takes the focus before a dangerous one.
    const first = dialog.querySelector('input, select, textarea') || dialog.querySelector('.btn.primary') ||
      dialog.querySelector('.btn.danger-solid');
    first?.focus();
  });
}

function text_block(message) {
  if (!message) return null;
  const lines = Array.isArray(message) ? message : [message];
  return h('div', {class: 'dialog-message'}, lines.map((line) => h('p', {}, line)));
}

// One button per choice, in the order given; `kind` is 'primary', 'danger' or none. Escape and
// the cancel button resolve null.
export async function choice_dialog({title, message, choices, cancel = '取消'}) {
  return open_modal((dialog, finish) => {
    const classes = {primary: 'btn primary', danger: 'btn danger-solid'};
    dialog.append(
      dialog_title(dialog, title),
      text_block(message),
      h(
        'div',
        {class: 'dialog-actions'},
        h('button', {type: 'button', class: 'btn', onclick: () => finish(null)}, cancel),
        choices.map((c) =>
          h('button', {type: 'button', class: classes[c.kind] || 'btn', onclick: () => finish(c.value)}, c.label),
        ),
      ),
    );
  });
}

export async function confirm_dialog({title, message, confirm = '确定', cancel = '取消', danger = false}) {
  const choices = [{value: true, label: confirm, kind: danger ? 'danger' : 'primary'}];
  return (await choice_dialog({title, message, choices, cancel})) === true;
}

function field_input(field) {
  const id = `dlg-${field.name}`;
  let input;
  if (field.type === 'textarea') {
    input = h('textarea', {id, name: field.name, rows: field.rows || 4, placeholder: field.placeholder,
      spellcheck: 'false'});
    input.value = field.value ?? '';
  } else if (field.type === 'select') {
    input = h(
      'select',
      {id, name: field.name},
      (field.options || []).map((opt) =>
        h('option', {value: opt.value, selected: String(opt.value) === String(field.value ?? '')}, opt.label),
      ),
    );
  } else {
    input = h('input', {
      id,
      name: field.name,
      type: field.type || 'text',
      value: field.value ?? '',
      min: field.min,
      step: field.step,
      placeholder: field.placeholder,
      autocomplete: 'off',
    });
  }
  return h('label', {class: 'dialog-field', for: id}, h('span', {}, field.label), input);
}

export function form_dialog({title, message, fields, confirm = '确定', cancel = '取消', check, act}) {
  return open_modal((dialog, finish) => {
    const error = h('p', {class: 'dialog-error', role: 'alert', hidden: true});
    const form = h('form', {method: 'dialog'}, fields.map(field_input));
    const ok = h('button', {type: 'submit', class: 'btn primary'}, confirm);
    // While the request runs the dialog cannot be dismissed: its outcome must reach the page.
    let busy = false;
    const dismiss = h('button', {type: 'button', class: 'btn', onclick: () => !busy && finish(null)}, cancel);
    dialog.addEventListener('cancel', (event) => {
      if (!busy) return;
      event.preventDefault();
      event.stopImmediatePropagation();
    }, true);
    const show = (problem) => {
      error.textContent = problem;
      error.hidden = false;
    };
    const submit = async (event) => {
      event?.preventDefault();
      if (ok.disabled) return;
      const values = {};
      for (const field of fields) values[field.name] = form.elements[field.name].value;
      const problem = check ? check(values) : '';
      if (problem) return show(problem);
      if (act) {
        busy = true;
        ok.disabled = true;
        dismiss.disabled = true;
        ok.classList.add('is-busy');
        let refused;
        try {
          refused = await act(values);
        } catch (err) {
          refused = err?.message || String(err);
        } finally {
          busy = false;
          ok.disabled = false;
          dismiss.disabled = false;
          ok.classList.remove('is-busy');
        }
        if (refused) return show(refused);
      }
      finish(values);
    };
    form.addEventListener('submit', submit);
    form.append(
      error,
      h(
        'div',
        {class: 'dialog-actions'},
        dismiss,
        ok,
      ),
    );
    dialog.append(dialog_title(dialog, title), text_block(message), form);
  });
}
