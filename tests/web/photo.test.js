// The photo page against the real server: three generated bag-label photos (tests/fixtures/labels)
// are recognised on this machine, a text file and a damaged picture fail on their own cards while
// the others go on, and the parsed items are written through the same review table as the import
// page. The labels are standard ones, read offline; the stand-in chat service answers any photo
// the heuristics leave to it, so the test does not hang on one misread character. Without AI, and
// when the user chooses it, the offline reader parses the photos.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {describe, test} from 'node:test';
import {start_chat_double, completion} from './chat_double.js';
import {REPO, api, fresh_app_per_test, screenshot, subcat_items} from './harness.js';

const LABELS = path.join(REPO, 'tests', 'fixtures', 'labels');

function photo(id) {
  return {name: `${id}.jpg`, mimeType: 'image/jpeg', buffer: fs.readFileSync(path.join(LABELS, `${id}.jpg`))};
}
function rendered(id) {
  return JSON.parse(fs.readFileSync(path.join(LABELS, `${id}.json`), 'utf8'));
}

// One item per photo tag in the prompt, as the service would answer for labels it reads.
function answer_every_photo(prompt) {
  const data = prompt.slice(prompt.indexOf('OCR 数据：'));
  const tags = [...data.matchAll(/【(图\d+)】/g)].map((m) => m[1]);
  return JSON.stringify(tags.map((tag) => ({source_image: tag, name: `AI-${tag}`, qty: '1', cat: '电阻', subcat: '贴片电阻'})));
}

describe('photo page', () => {
  let chat;
  let app;
  let page;

  fresh_app_per_test((s) => ({app, page} = s), {
    start: async () => {
      chat = await start_chat_double();
      chat.script((call) => ({status: 200, body: completion(answer_every_photo(call.prompt))}));
    },
    setup: (started) => api(started, 'POST', '/api/settings',
      {ai: {provider: 'online', api_key: 'sk-photo-test', model: 'm', base_url: chat.root}}),
    teardown: () => chat?.stop(),
  });

  test('three label photos are recognised, parsed with their bag codes and committed', async () => {
    await page.goto(`${app.base_url}/#/import`);
    await page.locator('#imp-photo-link').click();
    await page.locator('#ph-file').waitFor({state: 'attached'});
    await page.locator('#ph-file').setInputFiles([
      photo('r1'),
      {name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('不是图片')},
      photo('c3'),
      {name: 'broken.png', mimeType: 'image/png', buffer: Buffer.from('not a picture at all')},
      photo('r4'),
    ]);
    const cards = page.locator('.ph-photo');
    await assert.doesNotReject(page.waitForFunction(
      () => [...document.querySelectorAll('.ph-photo')].every((c) => ['done', 'failed'].includes(c.dataset.state)),
      null, {timeout: 300000}));
    const states = await cards.evaluateAll((all) => all.map((c) => [c.dataset.state, c.querySelector('.ph-status').textContent]));
    assert.equal(states[1][0], 'failed');
    assert.equal(states[1][1], '仅支持 png/jpg/webp/bmp 图片');
    assert.equal(states[3][0], 'failed');
    // A damaged upload is the user's file at fault: the service says so.
    assert.equal(states[3][1], '文件内容不是可识别的 png/jpg/webp/bmp 图片，或图片已损坏');
    for (const i of [0, 2, 4]) assert.equal(states[i][0], 'done', states[i][1]);
    // Each card holds its own photo's text and codes.
    const lines = await cards.locator('.ph-lines').evaluateAll((all) => all.map((t) => t.value));
    assert.match(lines[0], /QTY: 5000 PCS/);
    assert.match(lines[2], /QTY: 4000 PCS/);
    assert.match(lines[4], /QTY: 2000 PCS/);
    const codes = await cards.locator('.ph-codes').evaluateAll((all) => all.map((t) => t.value));
    assert.equal(codes[0], '');
    assert.equal(codes[4], rendered('r4').code);
    assert.equal(codes[2], rendered('c3').code.replaceAll('\x1d', '<GS>').replaceAll('\x1e', '<RS>').replaceAll('\x04', '<EOT>'));
    await screenshot(page, 'photo-recognised');

    await page.locator('#ph-parse').click();
    const rows = page.locator('tbody.imp-item');
    await rows.first().waitFor();
    assert.equal(await rows.count(), 3);
    const fields = await rows.evaluateAll((bodies) => bodies.map((body) => {
      const out = {};
      for (const input of body.querySelectorAll('input[data-field]')) {
        out[input.dataset.field] = input.value;
        if (input.classList.contains('from-code')) out[`${input.dataset.field}_coded`] = true;
      }
      out.raw = body.querySelector('.imp-raw').textContent;
      return out;
    }));
    assert.match(fields[0].raw, /^来源：【图1】/);
    assert.match(fields[1].raw, /^来源：【图3】/);
    assert.match(fields[2].raw, /^来源：【图5】/);
    // The codes' quantities and part numbers win over the text of their photos.
    assert.equal(fields[1].qty, rendered('c3').item.qty);
    assert.equal(fields[1].qty_coded, true);
    assert.equal(fields[2].qty, rendered('r4').item.qty);
    assert.equal(fields[2].spec_coded ?? fields[2].name_coded, true);
    assert.match(fields[2].spec + fields[2].name, /1206W4F1001T5E/);
    await screenshot(page, 'photo-review');

    await page.locator('#imp-commit').click();
    await page.locator('#imp-summary').waitFor();
    await screenshot(page, 'photo-committed');
    const written = [];
    for (const label of ['贴片电阻', '贴片电容(MLCC)']) {
      for (const item of await subcat_items(app, label)) written.push(item);
    }
    const unclassified = await api(app, 'GET', '/api/unclassified');
    assert.equal(written.length + unclassified.items.length, 3);
    // The photos are gone once their items are written.
    assert.equal(await page.locator('.ph-photo').count(), 0);
  });

  test('with AI configured the user may choose the offline reader, which calls no service', async () => {
    await page.goto(`${app.base_url}/#/photo`);
    await page.locator('#ph-file').waitFor({state: 'attached'});
    await page.locator('#ph-modes').waitFor();
    assert.equal(await page.locator('#ph-mode-ai').getAttribute('aria-checked'), 'true');
    await page.locator('#ph-mode-offline').click();
    assert.equal(await page.locator('#ph-mode-offline').getAttribute('aria-checked'), 'true');
    await page.locator('#ph-file').setInputFiles([
      {name: 'typed.png', mimeType: 'image/png', buffer: fs.readFileSync(path.join(REPO, 'tests', 'fixtures', 'images', 'pic_7x5.png'))},
    ]);
    await page.locator('.ph-photo[data-state="done"]').waitFor({timeout: 300000});
    // The user types the label's text where the photo gave none.
    await page.locator('.ph-lines').fill('P/N: HF46F-5-HS1\nDESC: RELAY SPST 5V\nMFR: HONGFA\nQTY: 50\nLOT: 2411');
    await page.locator('#ph-parse').scrollIntoViewIfNeeded();
    await screenshot(page, 'photo-modes');
    await page.locator('#ph-parse').click();
    const rows = page.locator('tbody.imp-item');
    await rows.first().waitFor();
    assert.equal(await rows.count(), 1);
    assert.equal(await rows.first().locator('input[data-field="name"]').inputValue(), 'HF46F-5-HS1');
    assert.equal(await rows.first().locator('input[data-field="qty"]').inputValue(), '50');
    assert.equal(chat.calls.length, 0);
  });
});

// No AI service at all: 识别并解析 reads every photo on this machine, one item per photo, and a
// photo with nothing readable is shown as such (on its card and under the review), never dropped.
describe('photo page without AI', () => {
  let app;
  let page;

  // The AI key lives in the session's keyring, shared by every app the tests start: choosing Ollama
  // forgets it, and going back to the online provider leaves none.
  fresh_app_per_test((s) => ({app, page} = s), {
    setup: async (started) => {
      await api(started, 'POST', '/api/settings', {ai: {provider: 'ollama', api_key: '', model: ''}});
      await api(started, 'POST', '/api/settings', {ai: {provider: 'online', api_key: '', model: ''}});
      assert.equal((await api(started, 'GET', '/api/settings')).ai.configured, false);
    },
  });

  test('label photos go offline from photos to committed items', async () => {
    await page.goto(`${app.base_url}/#/photo`);
    await page.locator('#ph-file').waitFor({state: 'attached'});
    await page.locator('#ph-file').setInputFiles([
      photo('r1'),
      photo('c3'),
      {name: 'blank.png', mimeType: 'image/png', buffer: fs.readFileSync(path.join(REPO, 'tests', 'fixtures', 'images', 'pic_7x5.png'))},
      photo('r4'),
    ]);
    await assert.doesNotReject(page.waitForFunction(
      () => [...document.querySelectorAll('.ph-photo')].every((c) => c.dataset.state === 'done'),
      null, {timeout: 300000}));
    // Nothing to choose without AI: the one way is the offline reader.
    assert.equal(await page.locator('#ph-modes').isHidden(), true);
    await page.locator('#ph-parse').click();
    const rows = page.locator('tbody.imp-item');
    await rows.first().waitFor();
    assert.equal(await rows.count(), 3);
    const fields = await rows.evaluateAll((bodies) => bodies.map((body) => {
      const out = {};
      for (const input of body.querySelectorAll('input[data-field]')) out[input.dataset.field] = input.value;
      out.raw = body.querySelector('.imp-raw').textContent;
      return out;
    }));
    const expected = [['r1', '图1'], ['c3', '图2'], ['r4', '图4']];
    expected.forEach(([id, tag], i) => {
      const want = rendered(id).item;
      assert.ok(fields[i].raw.startsWith(`来源：【${tag}】`), fields[i].raw);
      for (const key of ['name', 'brand', 'package', 'qty']) assert.equal(fields[i][key], want[key], `${id} ${key}`);
    });
    // The blank photo gave no item: its card and the list under the review say so.
    const blank = page.locator('.ph-photo').nth(2);
    assert.equal(await blank.getAttribute('data-unread'), 'true');
    assert.match(await blank.locator('.ph-status').textContent(), /未读出元件/);
    const unread = page.locator('#imp-unread');
    assert.match(await unread.locator('h3').textContent(), /没有读出元件的照片\s*1 张/);
    assert.match(await unread.locator('.imp-unread-text').textContent(), /^【图3】/);
    await page.locator('#imp-unread').scrollIntoViewIfNeeded();
    await screenshot(page, 'photo-offline-review');
    await blank.scrollIntoViewIfNeeded();
    await screenshot(page, 'photo-offline-unread-card');

    await page.locator('#imp-commit').click();
    await page.locator('#imp-summary').waitFor();
    await screenshot(page, 'photo-offline-committed');
    const resistors = (await subcat_items(app, '贴片电阻')).map((item) => item.name).sort();
    assert.deepEqual(resistors, [rendered('r1').item.name, rendered('r4').item.name].sort());
    const capacitors = (await subcat_items(app, '贴片电容(MLCC)')).map((item) => item.name);
    assert.deepEqual(capacitors, [rendered('c3').item.name]);
  });
});
