// The BOM page against the real server: an EDA-style CSV BOM is loaded, matched against a small
// stock, saved as a list, prepared for 3 boards, its shortage downloaded and the build withdrawn in
// one batch. Expected amounts are worked out by hand from the stock below.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import {describe, test} from 'node:test';
import {api, fresh_app_per_test, screenshot} from './harness.js';

// KiCad's CSV export: quoted fields, designator lists, footprints; TPS5430 is not in stock.
const CSV = [
  '"Reference","Value","Footprint","Qty"',
  '"R1,R2,R5","4K7","Resistor_SMD:R_0603_1608Metric","3"',
  '"C1,C2","100nF","Capacitor_SMD:C_0402_1005Metric","2"',
  '"U1","STM32F103C8T6","Package_QFP:LQFP-48_7x7mm_P0.5mm","1"',
  '"U2","TPS5430","Package_SO:SOIC-8","1"',
].join('\r\n');

const STOCK = [
  {name: '4.7kΩ', brand: '国巨', package: '0603', qty: '10', spec: '1%', cat_key: 'resistor', subcat: '贴片电阻'},
  {name: '100nF', brand: '村田', package: '0402', qty: '100', spec: '50V X7R', cat_key: 'capacitor', subcat: '贴片电容(MLCC)'},
  {name: 'STM32F103C8T6', brand: 'ST', package: 'LQFP-48', qty: '1', spec: '', cat_key: 'mcu', subcat: '单片机(MCU / MPU / SOC)'},
];

async function quantities(app, label) {
  const answer = await api(app, 'GET', `/api/subcat?name=${encodeURIComponent(label)}`);
  return answer.items.map((row) => String(row.qty));
}

describe('BOM page', () => {
  let app;
  let page;

  fresh_app_per_test((s) => ({app, page} = s), {
    setup: async () => {
      await api(app, 'POST', '/api/import_commit', {items: STOCK});
    },
  });

  test('an EDA CSV is matched, saved, prepared for 3 boards, its shortage exported and withdrawn', async () => {
    await page.goto(`${app.base_url}/#/bom`);
    await page.locator('#bom-file').setInputFiles({name: 'power-board.csv', mimeType: 'text/csv', buffer: Buffer.from(CSV)});
    await page.getByRole('button', {name: '解析文件'}).click();
    await page.locator('#bom-review').waitFor();
    const names = await page.locator('#bom-review input[data-field="name"]').evaluateAll((inputs) => inputs.map((i) => i.value));
    // Passives are named by their value as the stock writes it.
    assert.deepEqual(names, ['4.7kΩ', '100nF', 'STM32F103C8T6', 'TPS5430']);
    // The designators R1,R2,R5 make 4K7 a resistor, so it is matched by value.
    assert.equal(await page.locator('#bom-review select.bom-cat').first().inputValue(), 'resistor');
    await screenshot(page, 'bom-review');

    await page.getByRole('button', {name: '匹配库存'}).click();
    await page.locator('#bom-match-result').waitFor();
    const lines = page.locator('.bom-match-line');
    assert.equal(await lines.count(), 4);
    assert.match(await lines.nth(0).locator('.bom-candidate').first().textContent(), /精确 4\.7kΩ/);
    assert.match(await lines.nth(3).textContent(), /缺料/);
    assert.match(await page.locator('#bom-match-result h2').textContent(), /已匹配 3 \/ 4/);
    await screenshot(page, 'bom-match');

    await page.locator('#bom-name').fill('电源板');
    await page.getByRole('button', {name: '保存为清单'}).click();
    const list_row = page.locator('.bom-list-row', {hasText: '电源板'});
    await list_row.waitFor();
    assert.match(await list_row.textContent(), /power-board\.csv/);

    await list_row.getByRole('button', {name: '备料'}).click();
    await page.locator('#bom-prepare-result').waitFor();
    await page.locator('#bom-copies').fill('3');
    await page.locator('#bom-prepare-go').click();
    await page.locator('#bom-prepare-result', {hasText: '3 套'}).waitFor();
    // Needed / in stock / short per line for 3 boards.
    const table = await page.locator('.bom-prepare-table tbody tr').evaluateAll((rows) =>
      rows.map((tr) => [...tr.querySelectorAll('td')].slice(-3).map((td) => td.textContent)));
    assert.deepEqual(table, [['9', '10', '0'], ['6', '100', '0'], ['3', '1', '2'], ['3', '—', '3']]);
    await page.locator('#bom-prepare').scrollIntoViewIfNeeded();
    await screenshot(page, 'bom-prepare');

    const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#bom-export-csv').click()]);
    const csv = fs.readFileSync(await download.path(), 'utf8');
    // The sheet has no description column, so the description stays empty; the part number is the
    // maker part number. The designators the lines were read with stay with the saved list, so the
    // file can be ordered from.
    assert.equal(csv,
      '\ufeffQuantity,Designator,Manufacturer Part Number,Manufacturer,Supplier Part Number,Package,Description\r\n' +
      '2,U1,STM32F103C8T6,,,LQFP-48,\r\n' +
      '3,U2,TPS5430,,,SOP-8,\r\n');
    assert.match(download.suggestedFilename(), /电源板-缺料-3套\.csv/);

    await page.getByRole('button', {name: '全部出库'}).click();
    await page.locator('dialog.qb-dialog').getByRole('button', {name: '出库'}).click();
    await page.locator('.toast', {hasText: '已出库 16 件'}).waitFor();
    assert.deepEqual(await quantities(app, '贴片电阻'), ['1']);
    assert.deepEqual(await quantities(app, '贴片电容(MLCC)'), ['94']);
    assert.deepEqual(await quantities(app, '单片机(MCU / MPU / SOC)'), []);
    const ledger = await api(app, 'GET', '/api/ledger');
    assert.equal(ledger.records.filter((r) => r.reason === 'BOM 清单取出').length, 1);
    // The preparation was refreshed after the withdraw: the resistor is now short.
    await page.locator('.bom-prepare-table tbody tr.is-short', {hasText: '4.7kΩ'}).waitFor();
    await screenshot(page, 'bom-withdrawn');
  });

  test('only exact matches are ticked, and the build takes only what was ticked', async () => {
    // BSS84 is P-channel: the N-channel BSS138 in stock is another part and is never offered. The
    // 10K resistor is stocked only in 0805: a substitute the user must tick.
    await api(app, 'POST', '/api/import_commit', {items: [
      {name: 'BSS138', brand: 'onsemi', package: 'SOT-23', qty: '5', spec: 'N-MOSFET 50V', cat_key: 'transistor', subcat: '场效应管(MOSFET)'},
      {name: '10kΩ', brand: '国巨', package: '0805', qty: '20', spec: '1%', cat_key: 'resistor', subcat: '贴片电阻'},
    ]});
    const csv = [
      '"Reference","Value","Footprint","Qty"',
      '"R1,R2","4K7","Resistor_SMD:R_0603_1608Metric","2"',
      '"Q1","BSS84","Package_TO_SOT_SMD:SOT-23","1"',
      '"R3","10K","Resistor_SMD:R_0603_1608Metric","1"',
      '"C1","100n","Capacitor_SMD:C_0402_1005Metric","1"',
    ].join('\r\n');
    await page.goto(`${app.base_url}/#/bom`);
    await page.locator('#bom-file').setInputFiles({name: 'driver.csv', mimeType: 'text/csv', buffer: Buffer.from(csv)});
    await page.getByRole('button', {name: '解析文件'}).click();
    await page.locator('#bom-review').waitFor();
    await page.getByRole('button', {name: '匹配库存'}).click();
    await page.locator('#bom-match-result').waitFor();

    const lines = page.locator('.bom-match-line');
    assert.equal(await lines.count(), 4);
    assert.equal(await lines.nth(0).locator('.bom-refs').textContent(), 'R1,R2');
    const checked = async (i) => lines.nth(i).locator('input[type="radio"]:checked').evaluate((r) => r.closest('label').textContent);
    assert.match(await checked(0), /精确 4\.7kΩ/);
    assert.doesNotMatch(await lines.nth(1).textContent(), /BSS138/);
    assert.match(await lines.nth(1).textContent(), /缺料/);
    assert.match(await lines.nth(2).textContent(), /替代 10kΩ · 0805.*封装不同: BOM 0603 \/ 库存 0805/);
    assert.match(await checked(2), /不使用库存/);
    assert.match(await checked(3), /精确 100nF/);
    await screenshot(page, 'bom-match-unticked');

    await page.locator('#bom-name').fill('驱动板');
    await page.getByRole('button', {name: '保存为清单'}).click();
    const list_row = page.locator('.bom-list-row', {hasText: '驱动板'});
    await list_row.waitFor();
    await list_row.getByRole('button', {name: '备料'}).click();
    await page.locator('#bom-prepare-result').waitFor();
    const refs = await page.locator('.bom-prepare-table tbody tr td.bom-refs-cell').allTextContents();
    assert.deepEqual(refs, ['R1,R2', 'Q1', 'R3', 'C1']);
    await page.getByRole('button', {name: '全部出库'}).click();
    await page.locator('dialog.qb-dialog').getByRole('button', {name: '出库'}).click();
    await page.locator('.toast', {hasText: '已出库 3 件'}).waitFor();
    // 4.7k: 10 - 2; 100nF: 100 - 1; the unticked 10kΩ and the BSS138 are untouched.
    assert.deepEqual(await quantities(app, '贴片电阻'), ['8', '20']);
    assert.deepEqual(await quantities(app, '贴片电容(MLCC)'), ['99']);
    assert.deepEqual(await quantities(app, '场效应管(MOSFET)'), ['5']);
  });

  test('a list is renamed and deleted with confirmation', async () => {
    const item = {name: '4K7', package: '0603', qty: '2', cat_key: 'resistor'};
    await api(app, 'POST', '/api/bom-lists', {name: '旧名', items: [{item, selected: {subcat: '贴片电阻', row: 0}}]});
    await page.goto(`${app.base_url}/#/bom`);
    const row = page.locator('.bom-list-row', {hasText: '旧名'});
    await row.getByRole('button', {name: '重命名'}).click();
    await page.locator('dialog.qb-dialog input[name="name"]').fill('新名');
    await page.locator('dialog.qb-dialog').getByRole('button', {name: '重命名'}).click();
    await page.locator('.bom-list-row', {hasText: '新名'}).waitFor();
    const lists = (await api(app, 'GET', '/api/bom-lists')).items;
    assert.deepEqual(lists.map((l) => l.name), ['新名']);
    const saved = (await api(app, 'GET', `/api/bom-lists/${lists[0].id}`)).item;
    assert.equal(saved.items[0].selected.row, 0);

    await page.locator('.bom-list-row', {hasText: '新名'}).getByRole('button', {name: '删除'}).click();
    await page.locator('dialog.qb-dialog').getByRole('button', {name: '删除'}).click();
    await page.locator('#bom-lists', {hasText: '还没有保存的清单'}).waitFor();
  });
});
