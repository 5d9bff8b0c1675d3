// The AI features in the page against a stand-in chat service: the connection test and the local
// model pick in the settings, AI fill on a subcategory table, and an AI import with its batch
// progress, cancel and a failure part way.

import assert from 'node:assert/strict';
import {describe, test} from 'node:test';
import {batch_lines, completion, start_chat_double} from './chat_double.js';
import {api, fresh_app_per_test, screenshot, subcat_items} from './harness.js';

const KEY = 'sk-web-test-0123456789';

async function configure_ai(app, ai) {
  await api(app, 'POST', '/api/settings', {ai: {provider: 'online', api_key: KEY, model: 'test-model', ...ai}});
}

// One item per line of a text batch, named after the line.
function echo_items(prompt) {
  return JSON.stringify(batch_lines(prompt).map((line, index) =>
    ({index, name: line, brand: '', package: '0603', qty: '5', spec: '', cat: '电阻', subcat: '贴片电阻'})));
}

describe('AI features', () => {
  let chat;
  let app;
  let page;

  fresh_app_per_test((s) => ({app, page} = s), {
    start: async () => {
      chat = await start_chat_double();
      return {env: {QUILLBIN_OLLAMA_ROOT: chat.root}};
    },
    teardown: () => chat?.stop(),
  });

  test('the connection test shows the reply, a refusal, and asks to save edits first', async () => {
    await configure_ai(app, {base_url: chat.root});
    await page.goto(`${app.base_url}/#/settings`);
    const result = page.locator('#set-ai-test-result');

    chat.script(() => ({body: completion('  OK ')}));
    await page.getByRole('button', {name: '测试连接'}).click();
    await page.locator('#set-ai-test-result.ok').waitFor();
    assert.equal(await result.textContent(), '连接成功，模型回复：OK');
    assert.equal(chat.calls.at(-1).prompt, '回复OK两个字');
    assert.equal(chat.calls.at(-1).authorization, `Bearer ${KEY}`);
    await screenshot(page, 'ai-settings-test-ok');

    chat.script(() => ({status: 401, body: `{"error":"invalid key ${KEY}"}`}));
    await page.getByRole('button', {name: '测试连接'}).click();
    await page.locator('#set-ai-test-result.error').waitFor();
    const refused = await result.textContent();
    assert.match(refused, /^连接失败：HTTP 401: \{"error":"invalid key sk-w\*\*\*\*6789"\}$/);

    const calls = chat.calls.length;
    await page.locator('#set-ai-model').fill('another-model');
    await page.getByRole('button', {name: '测试连接'}).click();
    assert.match(await result.textContent(), /未保存的修改/);
    assert.equal(chat.calls.length, calls, 'an unsaved setting is not tested');
  });

  test('with Ollama the local models are listed and one can be picked', async () => {
    chat.tags(200, JSON.stringify({models: [
      {name: 'qwen2.5:7b', size: 4681514353},
      {name: 'llama3.2:3b', size: 2019393189},
    ]}));
    await page.goto(`${app.base_url}/#/settings`);
    await page.locator('#set-ai-provider').selectOption('ollama');
    await page.locator('#set-ai-ollama-note.ok').waitFor();
    assert.deepEqual(await page.locator('#set-ai-ollama-models option').allTextContents(),
      ['选择本地模型…', 'qwen2.5:7b（4.36 GB）', 'llama3.2:3b（1.88 GB）']);
    await page.locator('#set-ai-ollama-models').selectOption('llama3.2:3b');
    assert.equal(await page.locator('#set-ai-model').inputValue(), 'llama3.2:3b');
    await screenshot(page, 'ai-settings-ollama');

    chat.tags(500, '{}');
    await page.getByRole('button', {name: '检测本地模型'}).click();
    await page.locator('#set-ai-ollama-note.error').waitFor();
    assert.equal(await page.locator('#set-ai-ollama-note').textContent(), 'Ollama 服务响应异常 HTTP 500');
  });

  test('AI fill puts a checked-by-the-user row into the table, saved only on request', async () => {
    await configure_ai(app, {base_url: chat.root});
    chat.script(() => ({body: completion(
      '```json\n{"name": "RC0603FR-0710KL", "brand": "国巨", "package": "0603", "qty": 100, ' +
      '"spec": "10kΩ ±1%", "foo": "x"}\n```')}));
    await page.goto(`${app.base_url}/#/categories?cat=resistor&sub=${encodeURIComponent('贴片电阻')}`);
    await page.locator('#inv-ai-fill').click();
    await page.locator('dialog textarea').fill('国巨 0603 10k 1% 100个');
    await screenshot(page, 'ai-fill-dialog');
    await page.locator('dialog').getByRole('button', {name: 'AI 填写'}).click();

    const fresh = page.locator('#inv-table tr[data-row="new"]');
    await fresh.waitFor();
    const value = (key) => fresh.locator(`input[data-key="${key}"]`).inputValue();
    assert.equal(await value('name'), 'RC0603FR-0710KL');
    assert.equal(await value('brand'), '国巨');
    assert.equal(await value('qty'), '100');
    assert.equal(await value('spec'), '10kΩ ±1%');
    assert.equal(await value('subcat'), '贴片电阻');
    assert.match(chat.calls[0].prompt, /\n分类: 贴片电阻\n/);
    assert.match(chat.calls[0].prompt, /\n用户描述: 国巨 0603 10k 1% 100个\n/);
    assert.match(await page.locator('#inv-status').textContent(), /AI 已填写新的一行/);
    assert.deepEqual(await subcat_items(app, '贴片电阻'), [], 'nothing saved by itself');
    await screenshot(page, 'ai-fill-row');

    await page.locator('#inv-save').click();
    await page.waitForFunction(() => /已保存/.test(document.querySelector('#inv-status').textContent));
    const saved = await subcat_items(app, '贴片电阻');
    assert.equal(saved.length, 1);
    assert.equal(saved[0].name, 'RC0603FR-0710KL');
    assert.equal(String(saved[0].qty), '100');
  });

  // The dialog stays open with the reason, so what the user typed is there for another try.
  test('an AI fill that fails says why in the open dialog, which keeps the description', async () => {
    const cases = [
      {what: 'the service refuses', base_url: () => chat.root, script: () => ({status: 500, body: 'model overloaded'}),
        reason: /^AI 填写失败：AI 接口返回 HTTP 500: model overloaded$/},
      // port 9 (discard) has nothing listening on loopback here
      {what: 'the service cannot be reached', base_url: () => 'http://127.0.0.1:9/v1', script: null,
        reason: /^AI 填写失败：\S/},
    ];
    for (const c of cases) {
      await configure_ai(app, {base_url: c.base_url()});
      if (c.script) chat.script(c.script);
      await page.goto(`${app.base_url}/#/categories?cat=resistor&sub=${encodeURIComponent('贴片电阻')}`);
      await page.locator('#inv-ai-fill').click();
      await page.locator('dialog textarea').fill('10k 0603 两百个，备用');
      await page.locator('dialog').getByRole('button', {name: 'AI 填写'}).click();
      const problem = page.locator('dialog .dialog-error');
      await problem.waitFor();
      assert.match(await problem.textContent(), c.reason, c.what);
      assert.ok(await page.locator('dialog[open]').isVisible(), `${c.what}: the dialog stays open`);
      assert.equal(await page.locator('dialog textarea').inputValue(), '10k 0603 两百个，备用', c.what);
      assert.equal(await page.locator('#inv-table tr[data-row="new"]').count(), 0, c.what);
      await screenshot(page, `ai-fill-failed-${c.script ? 'refused' : 'unreachable'}`);
      await page.locator('dialog').getByRole('button', {name: '取消'}).click();
      assert.match(await page.locator('#inv-status').textContent(), c.reason, c.what);
      await page.locator('#inv-ai-fill').click();
      assert.equal(await page.locator('dialog textarea').inputValue(), '10k 0603 两百个，备用',
        `${c.what}: kept after closing too`);
      await page.locator('dialog').getByRole('button', {name: '取消'}).click();
    }
  });

  test('an AI import shows its batches, keeps the line order and writes what was reviewed', async () => {
    await configure_ai(app, {base_url: chat.root});
    // The first batch answers last, so the order cannot come from the order of the answers.
    chat.script((call) => ({
      body: completion(echo_items(call.prompt), 1200, 300),
      delay_ms: call.prompt.includes('\n[0] 第1行 ') ? 1500 : 600,
    }));
    const lines = Array.from({length: 90}, (_, i) => `第${i + 1}行 0603 10k`);
    await page.goto(`${app.base_url}/#/import`);
    await page.locator('#imp-mode-ai').click();
    await page.locator('#imp-text').fill(lines.join('\n'));
    await page.getByRole('button', {name: '解析文本'}).click();

    await page.waitForFunction(() => /第 [12] \/ 3 批/.test(document.querySelector('#imp-progress-text')?.textContent));
    await screenshot(page, 'ai-import-progress');
    await page.locator('#imp-review').waitFor();
    assert.ok(await page.locator('#imp-progress').isHidden());

    const names = await page.locator('tbody.imp-item input[data-field="name"]').evaluateAll(
      (inputs) => inputs.map((input) => input.value));
    assert.deepEqual(names, lines);
    assert.equal(await page.locator('#imp-usage').textContent(),
      '本次 AI 解析用量：提示 3,600 + 生成 900，合计 4,500 tokens。');
    await screenshot(page, 'ai-import-review');

    await page.locator('tbody.imp-item').nth(1).locator('input[data-field="qty"]').fill('很多');
    assert.ok(await page.locator('#imp-commit').isDisabled(), 'a quantity that is no number is held back');
    await page.locator('tbody.imp-item').nth(1).locator('input[data-field="qty"]').fill('7');
    await page.locator('#imp-commit').click();
    await page.locator('#imp-summary').waitFor();
    const stored = await subcat_items(app, '贴片电阻');
    assert.equal(stored.length, 90);
    assert.equal(String(stored[1].qty), '7');
  });

  test('cancel stops an AI import and keeps nothing', async () => {
    await configure_ai(app, {base_url: chat.root});
    chat.script(() => ({never: true}));
    await page.goto(`${app.base_url}/#/import`);
    await page.locator('#imp-mode-ai').click();
    await page.locator('#imp-text').fill(Array.from({length: 400}, (_, i) => `第${i}行`).join('\n'));
    await page.getByRole('button', {name: '解析文本'}).click();
    await page.waitForFunction(() => /第 0 \/ 10 批/.test(document.querySelector('#imp-progress-text')?.textContent));
    await page.locator('#imp-cancel').click();

    await page.locator('.toast', {hasText: '已取消 AI 解析'}).waitFor();
    assert.ok(await page.locator('#imp-progress').isHidden());
    assert.equal(await page.locator('#imp-review').count(), 0);
    // The pool (five calls in flight) had sent its first calls; the other five batches never went out.
    await new Promise((resolve) => setTimeout(resolve, 1500));
    assert.ok(chat.calls.length <= 5, `${chat.calls.length} calls`);
  });

  test('an AI failure part way shows the message and keeps nothing half-parsed', async () => {
    await configure_ai(app, {base_url: chat.root});
    chat.script((call) => (call.prompt.includes('\n[0] 第41行')
      ? {status: 429, body: 'Rate limit reached'}
      : {body: completion(echo_items(call.prompt))}));
    await page.goto(`${app.base_url}/#/import`);
    await page.locator('#imp-mode-ai').click();
    await page.locator('#imp-text').fill(Array.from({length: 120}, (_, i) => `第${i + 1}行`).join('\n'));
    await page.getByRole('button', {name: '解析文本'}).click();

    await page.locator('#imp-parse-error').waitFor();
    assert.equal(await page.locator('#imp-parse-error').textContent(),
      '解析失败，没有保留任何结果：AI 接口返回 HTTP 429: Rate limit reached');
    assert.equal(await page.locator('#imp-review').count(), 0);
    await screenshot(page, 'ai-import-failure');
  });
});
