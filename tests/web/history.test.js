// The history, unclassified and maintenance pages against the real server: ledger line undo and
// restore, whole-operation undo from the undo list, the ledger filters and clear, assigning
// unclassified items, merging, deleting and clearing through the maintenance confirmations.
// Expected quantities follow from the seeded rows and the amounts moved, not from the pages.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {describe, test} from 'node:test';
import {is_positive_stored} from '../../resources/static/js/quantity.js';
import {api, fresh_app_per_test, screenshot} from './harness.js';
import {xlsx_workbook} from './workbook.js';

const FIELDS = ['name', 'brand', 'package', 'qty', 'location', 'subcat', 'spec', 'datasheet', 'note'];
const LABELS = ['名称/型号', '品牌', '封装', '数量', '库位', '子分类', '规格参数', '数据手册链接', '备注'];

// Unclassified items as an import leaves them: nine text fields plus the source description.
function write_unclassified(app, items) {
  const folder = path.join(app.app_dir, 'data', '未分类');
  fs.mkdirSync(folder, {recursive: true});
  const text = (value) => String(value ?? '');
  const rows = items.map((item) => [...FIELDS.map((key) => text(item[key])), text(item.raw)]);
  fs.writeFileSync(path.join(folder, '未分类.xlsx'), xlsx_workbook('未分类', [[...LABELS, '来源描述'], ...rows]));
}

// ---- API helpers ----

const item = (name, qty, more = {}) => ({name, brand: '', package: '', qty, location: '', subcat: '', spec: '', datasheet: '', note: '', ...more});

async function rows_of(app, label) {
  return (await api(app, 'GET', `/api/subcat?name=${encodeURIComponent(label)}`)).items;
}

async function qty_of(app, label, name) {
  const row = (await rows_of(app, label)).find((r) => r.name === name);
  return row ? String(row.qty) : null;
}

async function next_second() {
  const now = Date.now();
  await new Promise((resolve) => setTimeout(resolve, 1000 - (now % 1000) + 20));
}

// The unclassified page warns before an assignment that the store's quantity rule would drop:
// the cases follow that rule (sign, fraction, exponent, Unicode digits, single underscores
// between digits; units, separators, zero and negatives are invalid).
test('the quantity check before an assignment follows the store rule', () => {
  const cases = [
    ['12', true], ['2.5', true], [' 7 ', true], ['+5', true], ['.5', true], ['1.', true],
    ['1e3', true], ['１２', true], ['1_000', true], [5, true],
    ['', false], [null, false], ['0', false], [0, false], ['-3', false], ['10个', false],
    ['1,000', false], ['abc', false], ['.', false], ['e3', false], ['1__0', false], ['1e999', false],
  ];
  for (const [value, expected] of cases) {
    assert.equal(is_positive_stored(value), expected, JSON.stringify(value));
  }
});

describe('history, unclassified and maintenance pages', () => {
  let app;
  let page;

  fresh_app_per_test((s) => ({app, page} = s));

  const toast = (kind, text) => page.locator(`.toast.${kind}`, {hasText: text}).first().waitFor();

  async function confirm(title, confirm_label, ...must_name) {
    const dialog = page.getByRole('dialog', {name: title});
    await dialog.waitFor();
    const text = await dialog.textContent();
    for (const part of must_name) assert.ok(text.includes(part), `the dialog names ${part}: ${text}`);
    await dialog.getByRole('button', {name: confirm_label, exact: true}).click();
    await dialog.waitFor({state: 'detached'});
    return text;
  }

  async function open_history() {
    await page.goto(`${app.base_url}/#/history`);
    await page.locator('#hist-ledger .ledger-record, #hist-ledger .hist-empty').first().waitFor();
    await page.locator('#hist-undo tbody tr, #hist-undo .hist-empty').first().waitFor();
  }

  const withdraw_record = () => page.locator('.ledger-record[data-action="取出"]');

  test('a withdraw line is undone from the ledger, restored, and the quantities follow', async () => {
    await api(app, 'POST', '/api/save', {name: '贴片电阻', items: [item('RC0603 10K', '10'), item('RC0603 1K', '20')]});
    await api(app, 'POST', '/api/withdraw', {name: '贴片电阻', items: [{row: 0, qty: 3}]});

    await open_history();
    await withdraw_record().locator('.ledger-head').click();
    const line = withdraw_record().locator('tbody tr[data-index="0"]');
    // 10 in stock, 3 taken
    assert.deepEqual(await line.locator('td.num').allTextContents(), ['1', '-3', '10', '7']);

    await line.getByRole('button', {name: '撤回'}).click();
    await toast('success', '已撤回「RC0603 10K」');
    assert.equal(await qty_of(app, '贴片电阻', 'RC0603 10K'), '10');
    await withdraw_record().locator('tbody tr[data-index="0"][data-status="已撤回"]').waitFor();
    assert.equal(await page.locator('.ledger-record[data-action="已撤回"]').count(), 1);
    await screenshot(page, 'hist-ledger-undone-light');

    await withdraw_record().locator('tbody tr[data-index="0"]').getByRole('button', {name: '恢复'}).click();
    await toast('success', '已恢复「RC0603 10K」');
    assert.equal(await qty_of(app, '贴片电阻', 'RC0603 10K'), '7');
    await withdraw_record().locator('tbody tr[data-index="0"][data-status="正常"]').waitFor();
    assert.equal(await page.locator('.ledger-record[data-action="取消撤回"]').count(), 1);
  });

  test('the undo list writes a whole withdraw back; its ledger lines are marked undone too', async () => {
    await api(app, 'POST', '/api/save', {name: '贴片电阻', items: [item('RC0603 10K', '10'), item('RC0603 1K', '20')]});
    // the undo list finds an operation by its time to the second: keep the save's snapshot apart
    await next_second();
    const taken = await api(app, 'POST', '/api/withdraw', {name: '贴片电阻', items: [{row: 1, qty: 4}]});
    assert.equal(await qty_of(app, '贴片电阻', 'RC0603 1K'), '16');
    const {items} = await api(app, 'GET', '/api/undo');
    const operation = items.find((i) => i.action === '取出');
    assert.equal(operation.n, 1); // the one row the withdraw changed

    await open_history();
    const row = page.locator(`#hist-undo tr[data-undo-id="${operation.undo_id}"]`);
    assert.equal(await row.locator('td.num').textContent(), '1 行');
    await row.getByRole('button', {name: '撤回'}).click();
    await confirm('撤回整个操作', '撤回', operation.time, '贴片电阻');
    await toast('success', '已撤回「取出」');
    assert.equal(await qty_of(app, '贴片电阻', 'RC0603 1K'), '20');
    await row.waitFor({state: 'detached'});
    assert.equal(taken.taken, 4);

    // the ledger agrees: the line is undone, with the undo's own record beside it
    await withdraw_record().locator('.ledger-head').click();
    await withdraw_record().locator('tbody tr[data-index="0"][data-status="已撤回"]').waitFor();
    assert.equal(await withdraw_record().getByRole('button', {name: '撤回', exact: true}).count(), 0);
    assert.equal(await page.locator('.ledger-record[data-action="已撤回"]').count(), 1);
  });

  test('a row changed again since the operation is overwritten only after the user agrees', async () => {
    const table = (note) => [item('a', '10'), item('b', '10', {note}), item('c', '10')];
    await api(app, 'POST', '/api/save', {name: '贴片电阻', items: table('')});
    await next_second();
    await api(app, 'POST', '/api/withdraw', {name: '贴片电阻', items: [{row: 1, qty: 3}]});
    const later = table('换了盒子');
    later[1].qty = '7';
    await api(app, 'POST', '/api/save', {name: '贴片电阻', items: later});
    const operation = (await api(app, 'GET', '/api/undo')).items.find((i) => i.action === '取出');

    await open_history();
    await page.locator(`#hist-undo tr[data-undo-id="${operation.undo_id}"]`).getByRole('button', {name: '撤回'}).click();
    await confirm('撤回整个操作', '撤回');
    // nothing was written yet: the page asks, naming the row and why
    const dialog = page.getByRole('dialog', {name: '覆盖之后的修改？'});
    await dialog.waitFor();
    const text = await dialog.textContent();
    assert.ok(text.includes('「b」') && text.includes('第 2 行') && text.includes('此操作之后又被修改'), text);
    assert.equal(await qty_of(app, '贴片电阻', 'b'), '7');
    await screenshot(page, 'hist-undo-conflict-light');
    await dialog.getByRole('button', {name: '覆盖这些行'}).click();
    await toast('success', '已撤回「取出」');
    assert.equal(await qty_of(app, '贴片电阻', 'b'), '10');
    assert.ok(!(await rows_of(app, '贴片电阻')).find((r) => r.name === 'b').note);
  });

  test('the ledger shows a page at a time and loads more as it is scrolled', async () => {
    const data = path.join(app.app_dir, 'data');
    fs.mkdirSync(data, {recursive: true});
    const lines = [];
    for (let i = 0; i < 230; i++) {
      const time = new Date(Date.UTC(2026, 0, 1, 0, 0, i)).toISOString().replace(/\.\d+Z$/, '+00:00');
      lines.push(JSON.stringify({record_id: `ledger-${String(i).padStart(12, '0')}`, time, action: '录入',
        operator: '', reason: '批量录入', source: 'import', undo_id: '', event_id: '', origin: 'local',
        sync_status: 'pending', total_delta: 1, details: [{subcat: '贴片电阻', name: `R${i}`, delta: 1}]}));
    }
    fs.writeFileSync(path.join(data, 'ledger.jsonl'), `${lines.join('\n')}\n`);

    await open_history();
    assert.equal(await page.locator('.ledger-record').count(), 100);
    assert.equal(await page.locator('#hist-ledger .card-head .badge').textContent(), '100+');
    await page.locator('#ledger-more').scrollIntoViewIfNeeded();
    await page.waitForFunction(() => document.querySelectorAll('.ledger-record').length === 200);
    await page.locator('#ledger-more').scrollIntoViewIfNeeded();
    await page.waitForFunction(() => document.querySelectorAll('.ledger-record').length === 230);
    assert.equal(await page.locator('#hist-ledger .card-head .badge').textContent(), '230');
    const ids = await page.locator('.ledger-record').evaluateAll((rs) => rs.map((r) => r.dataset.recordId));
    assert.equal(new Set(ids).size, 230);
    assert.equal(ids[0], 'ledger-000000000229');
    assert.equal(ids[229], 'ledger-000000000000');
  });

  // The line undo looks through the newest 500 records only; a filter can still show older ones.
  test('a withdraw pushed beyond the newest 500 records is shown without undo buttons', async () => {
    await api(app, 'POST', '/api/save', {name: '贴片电阻', items: [item('old', '10'), item('new', '10')]});
    const withdraw = (row) => api(app, 'POST', '/api/withdraw', {name: '贴片电阻', items: [{row, qty: 1}]});
    await withdraw(0);
    const imports = [];
    for (let i = 0; i < 500; i++) {
      imports.push(JSON.stringify({record_id: `ledger-f${String(i).padStart(11, '0')}`, time: new Date().toISOString(),
        action: '录入', reason: '批量录入', source: 'import', undo_id: '', origin: 'local', details: []}));
    }
    fs.appendFileSync(path.join(app.app_dir, 'data', 'ledger.jsonl'), `${imports.join('\n')}\n`);
    await withdraw(1);

    await open_history();
    await page.locator('#ledger-action').selectOption('取出');
    await page.getByRole('button', {name: '查询'}).click();
    await page.waitForFunction(() => document.querySelectorAll('.ledger-record').length === 2 &&
      [...document.querySelectorAll('.ledger-record')].every((r) => r.dataset.action === '取出'));
    const [newer, older] = [withdraw_record().nth(0), withdraw_record().nth(1)];
    await newer.locator('.ledger-head').click();
    await older.locator('.ledger-head').click();
    assert.equal(await newer.getByRole('button', {name: '撤回', exact: true}).count(), 1);
    assert.equal(await older.getByRole('button', {name: '撤回', exact: true}).count(), 0);
    await older.locator('.ledger-out-of-reach', {hasText: '只有最近 500 条账本记录可以逐条撤回或恢复'}).waitFor();
    await screenshot(page, 'hist-ledger-out-of-reach-light');

    await newer.getByRole('button', {name: '撤回', exact: true}).click();
    await toast('success', '已撤回「new」');
    assert.equal(await qty_of(app, '贴片电阻', 'new'), '10');
    assert.equal(await qty_of(app, '贴片电阻', 'old'), '9');
  });

  test('maintenance shows old undo snapshots with their size and deletes them after asking', async () => {
    await api(app, 'POST', '/api/save', {name: '贴片电阻', items: [item('RC0603 10K', '10')]});
    const folder = path.join(app.app_dir, 'data', '撤回日志');
    for (const day of ['01', '02', '03']) {
      fs.writeFileSync(path.join(folder, `undo-0000000000${day}_取出_202001${day}_080000.xlsx`), 'x'.repeat(1000));
    }
    await page.goto(`${app.base_url}/#/maintenance`);
    await page.locator('#maint-prune-age').selectOption('365');
    const summary = page.locator('#maint-prune-summary');
    await page.waitForFunction(() => document.querySelector('#maint-prune-summary').textContent.includes('其中 3 个'));
    assert.ok((await summary.textContent()).includes('共 4 个快照'), await summary.textContent());
    await page.locator('#maint-prune').click();
    await confirm('删除旧撤回快照', '删除快照', '3 个一年前的撤回快照', '2.9 KB');
    await toast('success', '已删除 3 个撤回快照');
    const left = await api(app, 'GET', '/api/undo/prune?days=1');
    assert.equal(left.total_count, 1);
    assert.equal((await api(app, 'GET', '/api/undo')).items.length, 1);
  });

  test('ledger filters by type and date; clearing asks first and names the count', async () => {
    await api(app, 'POST', '/api/save', {name: '贴片电阻', items: [item('RC0603 10K', '10')]});
    await api(app, 'POST', '/api/withdraw', {name: '贴片电阻', items: [{row: 0, qty: 2}]});
    await api(app, 'POST', '/api/addstock', {name: '贴片电阻', items: [{row: 0, qty: 5}]});
    const all = (await api(app, 'GET', '/api/ledger')).records;

    await open_history();
    assert.equal(await page.locator('.ledger-record').count(), all.length);
    await page.locator('#ledger-action').selectOption('取出');
    await page.getByRole('button', {name: '查询'}).click();
    await page.waitForFunction(() => [...document.querySelectorAll('.ledger-record')].every((r) => r.dataset.action === '取出'));
    assert.equal(await page.locator('.ledger-record').count(), all.filter((r) => r.action === '取出').length);

    const tomorrow = new Date(Date.now() + 86400000);
    const day = `${tomorrow.getFullYear()}-${String(tomorrow.getMonth() + 1).padStart(2, '0')}-${String(tomorrow.getDate()).padStart(2, '0')}`;
    await page.locator('#ledger-start').fill(day);
    await page.getByRole('button', {name: '查询'}).click();
    await page.locator('#hist-ledger .hist-empty', {hasText: '没有符合条件的账本记录'}).waitFor();

    await page.locator('#ledger-clear').click();
    const dialog = page.getByRole('dialog', {name: '清空出入账本'});
    assert.ok((await dialog.textContent()).includes(`全部 ${all.length} 条`));
    await dialog.getByRole('button', {name: '取消'}).click();
    assert.equal((await api(app, 'GET', '/api/ledger')).records.length, all.length);

    await page.locator('#ledger-clear').click();
    await confirm('清空出入账本', '清空账本');
    await toast('success', '出入账本已清除，主页摘要未改动');
    assert.equal((await api(app, 'GET', '/api/ledger')).records.length, 0);
  });

  test('unclassified items are assigned one at a time and several at once', async () => {
    write_unclassified(app, [
      item('ESP32-C3', '5', {brand: '乐鑫', raw: 'ESP32-C3 x5'}),
      item('MF52 10K', '30', {raw: 'NTC 10K'}),
      item('MF52 100K', '', {raw: 'NTC 100K 数量不详'}),
    ]);
    await page.goto(`${app.base_url}/#/unclassified`);
    const rows = page.locator('.uncat-table tbody tr');
    await rows.first().waitFor();
    assert.equal(await rows.count(), 3);

    const first = rows.filter({hasText: 'ESP32-C3'});
    await first.getByLabel('第 1 项的分类').selectOption('iot_module');
    await first.getByLabel('第 1 项的子分类').selectOption('WiFi模块');
    await first.getByRole('button', {name: '归入'}).click();
    await toast('success', '已将 1 项归入「WiFi模块」');
    await page.waitForFunction(() => document.querySelectorAll('.uncat-table tbody tr').length === 2);
    const wifi = await rows_of(app, 'WiFi模块');
    assert.deepEqual(wifi.map((r) => [r.name, r.brand, String(r.qty), r.subcat]), [['ESP32-C3', '乐鑫', '5', 'WiFi模块']]);
    // the page points to the item in its subcategory's table
    const link = page.locator('.uncat-done a');
    assert.equal(await link.textContent(), '在子分类中查看');
    const target = new URL(await link.getAttribute('href'), app.base_url).hash;
    assert.deepEqual(Object.fromEntries(new URLSearchParams(target.split('?')[1])),
      {sub: 'WiFi模块', cat: 'iot_module', find: 'ESP32-C3'});

    // both remaining into a label that the sensor category shares with the resistor category
    await page.getByLabel('全选').check();
    await page.getByLabel('批量归入的分类').selectOption('sensor');
    await page.getByLabel('批量归入的子分类').selectOption('NTC热敏电阻');
    await page.getByRole('button', {name: '归入所选'}).click();
    // the item without a quantity would not reach the table: the page says so first
    await confirm('数量无效', '仍然归入', 'MF52 100K');
    await toast('success', '已将 2 项归入「NTC热敏电阻」');
    await page.locator('#uncat .hist-empty', {hasText: '没有未分类的元件'}).waitFor();
    assert.deepEqual((await rows_of(app, 'NTC热敏电阻')).map((r) => r.name), ['MF52 10K']);
    assert.ok(fs.existsSync(path.join(app.app_dir, 'data', '电阻', 'NTC热敏电阻.xlsx')), 'filed under its primary owner');
  });

  test('maintenance merges duplicates, deletes a subcategory and clears all, each after a confirmation', async () => {
    // two pairs share name, brand, package and spec: 5 rows become 3
    await api(app, 'POST', '/api/save', {name: '贴片电阻', items: [
      item('RC0603 10K', '10', {brand: 'YAGEO', package: '0603', spec: '1%'}),
      item('RC0603 1K', '5', {brand: 'YAGEO', package: '0603', spec: '1%'}),
      item('RC0603 10K', '15', {brand: 'YAGEO', package: '0603', spec: '1%'}),
      item('RC0603 1K', '7', {brand: 'YAGEO', package: '0603', spec: '1%'}),
      item('RC0603 10K', '3', {brand: 'YAGEO', package: '0603', spec: '5%'}),
    ]});
    await api(app, 'POST', '/api/save', {name: '贴片电容(MLCC)', items: [item('CL10A106', '50'), item('CL10B104', '80')]});

    await page.goto(`${app.base_url}/#/maintenance`);
    const merge_cat = page.getByLabel('合并：分类');
    await merge_cat.locator('option[value="resistor"]').waitFor({state: 'attached'});
    await merge_cat.selectOption('resistor');
    const merge_sub = page.getByLabel('要合并的子分类');
    await merge_sub.locator('option[value="贴片电阻"]').waitFor({state: 'attached'});
    await merge_sub.selectOption('贴片电阻');
    await page.locator('#maint-merge').click();
    await confirm('合并重复条目', '合并', '「贴片电阻」', '5 行');
    await toast('success', '5 行 → 3 行');
    await page.locator('#maint-merge:not(.is-busy)').waitFor();
    assert.deepEqual((await rows_of(app, '贴片电阻')).map((r) => [r.name, r.spec, String(r.qty)]),
      [['RC0603 10K', '1%', '25'], ['RC0603 1K', '1%', '12'], ['RC0603 10K', '5%', '3']]);

    const delete_cat = page.getByLabel('删除：分类');
    await delete_cat.locator('option[value="capacitor"]').waitFor({state: 'attached'});
    await delete_cat.selectOption('capacitor');
    await page.locator('.maint-subcat', {hasText: '贴片电容(MLCC)'}).locator('input').check();
    await page.locator('#maint-delete').click();
    await confirm('删除子分类', '删除', '「贴片电容(MLCC)」2 行');
    await toast('success', '已删除子分类：贴片电容(MLCC)');
    await page.locator('#maint-delete:not(.is-busy)').waitFor({state: 'attached'});
    assert.deepEqual(await rows_of(app, '贴片电容(MLCC)'), []);
    const actions = (await api(app, 'GET', '/api/undo')).items.map((i) => i.action);
    assert.ok(actions.includes('合并重复') && actions.includes('删除子分类'), actions.join());
    await delete_cat.locator('option[value="capacitor"]').waitFor({state: 'detached'});

    await page.locator('#maint-clear-all').click();
    // 3 rows left in one subcategory
    await confirm('清空全部数据', '全部清空', '1 个子分类中的 3 行库存条目');
    await toast('success', '已清空全部数据');
    assert.equal((await api(app, 'GET', '/api/overview')).total, 0);
    assert.equal((await api(app, 'GET', '/api/undo')).items.length, 0);
  });

  test('the three pages in the light and the dark theme', async () => {
    await api(app, 'POST', '/api/save', {name: '贴片电阻', items: [item('RC0603 10K', '10'), item('RC0603 1K', '20')]});
    await api(app, 'POST', '/api/withdraw', {name: '贴片电阻', items: [{row: 0, qty: 3}, {row: 1, qty: 5}]});
    await api(app, 'POST', '/api/withdraw', {name: '贴片电阻', items: [{row: 1, qty: 1}]});
    await api(app, 'POST', '/api/ledger/undo', {undo_id: (await api(app, 'GET', '/api/ledger')).records
      .find((r) => r.details.length === 2).undo_id, items: [{detail_index: 1}]});
    write_unclassified(app, [item('ESP32-C3', '5', {brand: '乐鑫', raw: 'ESP32-C3 x5'}), item('MF52 10K', '', {raw: 'NTC 10K'})]);

    for (const theme of ['light-blue', 'dark']) {
      await api(app, 'POST', '/api/settings', {theme});
      const suffix = theme === 'dark' ? 'dark' : 'light';
      await page.goto('about:blank'); // a fresh load reads the saved theme
      await open_history();
      await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
      await page.locator('.ledger-record', {has: page.locator('.status-badge.partial')}).locator('.ledger-head').click();
      await page.evaluate(() => document.fonts.ready);
      await screenshot(page, `hist-history-${suffix}`);

      await page.goto(`${app.base_url}/#/unclassified`);
      await page.locator('.uncat-table tbody tr').first().waitFor();
      await page.locator('.uncat-table tbody tr').first().locator('input[type="checkbox"]').check();
      await screenshot(page, `hist-unclassified-${suffix}`);

      await page.goto(`${app.base_url}/#/maintenance`);
      const cat = page.getByLabel('删除：分类');
      await cat.locator('option[value="resistor"]').waitFor({state: 'attached'});
      await cat.selectOption('resistor');
      await page.locator('.maint-subcat').first().waitFor();
      await screenshot(page, `hist-maintenance-${suffix}`);
      await page.locator('#maint-clear-all').click();
      await page.getByRole('dialog', {name: '清空全部数据'}).waitFor();
      await screenshot(page, `hist-maintenance-confirm-${suffix}`);
      await page.getByRole('dialog').getByRole('button', {name: '取消'}).click();
    }
  });
});
