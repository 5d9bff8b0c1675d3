// Tables the reader does not recognise, as a user meets them: the import page shows the first rows
// with a role chooser above each column; the chosen mapping reads the file, the items commit, and
// the next file with the same header reads at once. A photo dropped on the import page is offered
// to the photo page. Expected items are worked out by hand from the rows.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {describe, test} from 'node:test';
import {REPO, fresh_app_per_test, screenshot, subcat_items} from './harness.js';

const MLCC = '贴片电容(MLCC)';

describe('column mapping', () => {
  let app;
  let page;

  fresh_app_per_test((s) => ({app, page} = s));

  async function upload(name, text) {
    await page.locator('#imp-file').setInputFiles({name, mimeType: 'text/csv', buffer: Buffer.from(text, 'utf8')});
    await page.getByRole('button', {name: '解析文件'}).click();
  }

  test('an unrecognised sheet is mapped by hand, committed, and read at once the next time', async () => {
    await page.goto(`${app.base_url}/#/import`);
    await page.locator('#imp-text').waitFor();

    // Headers that say nothing; a description, a count and a shelf.
    await upload('库存.csv', '甲,乙,丙\r\n10uF 0603 贴片电容,200,A1\r\n1uF 0402 贴片电容,50,A2\r\n');
    await page.locator('#map-card').waitFor();
    assert.equal(await page.locator('#imp-review').count(), 0);
    assert.deepEqual(await page.locator('.map-col-name').allTextContents(), ['甲', '乙', '丙']);
    assert.deepEqual(await page.locator('.map-table tbody tr').first().locator('td').allTextContents(),
      ['10uF 0603 贴片电容', '200', 'A1']);
    await page.locator('#map-role-0').selectOption('value');
    await page.locator('#map-role-1').selectOption('qty');
    await page.locator('#map-role-2').selectOption('location');
    await screenshot(page, 'import-mapping-step');
    await page.getByRole('button', {name: '按此读取'}).click();

    await page.locator('#imp-review').waitFor();
    assert.equal(await page.locator('#map-card').count(), 0);
    const names = await page.locator('tbody.imp-item input[data-field="name"]').evaluateAll((inputs) => inputs.map((i) => i.value));
    assert.deepEqual(names, ['10uF', '1uF']);
    assert.match(await page.locator('#imp-report').textContent(), /读取 2 行，得到 2 项/);
    await screenshot(page, 'import-mapped-review');
    await page.getByRole('button', {name: '写入库存'}).click();
    await page.locator('#imp-summary').waitFor();
    const rows = await subcat_items(app, MLCC);
    assert.deepEqual(rows.map((r) => [r.name, r.package, String(r.qty), r.location]),
      [['10uF', '0603', '200', 'A1'], ['1uF', '0402', '50', 'A2']]);

    // The same layout again: no mapping step.
    await page.goto(`${app.base_url}/#/import`);
    await page.locator('#imp-text').waitFor();
    await upload('库存2.csv', '甲,乙,丙\r\n100nF 0402 贴片电容,300,B1\r\n');
    await page.locator('#imp-review').waitFor();
    assert.equal(await page.locator('#map-card').count(), 0);
    assert.deepEqual(
      await page.locator('tbody.imp-item input[data-field="name"]').evaluateAll((inputs) => inputs.map((i) => i.value)),
      ['100nF']);
  });

  test('a mapping that names no part is refused on the page', async () => {
    await page.goto(`${app.base_url}/#/import`);
    await page.locator('#imp-text').waitFor();
    await upload('odd.csv', '甲,乙\r\n红,1\r\n蓝,2\r\n');
    await page.locator('#map-card').waitFor();
    await page.locator('#map-role-0').selectOption('ignore');
    await page.locator('#map-role-1').selectOption('qty');
    await page.getByRole('button', {name: '按此读取'}).click();
    await page.locator('#map-error', {hasText: '请至少为一列选择'}).waitFor();
    assert.equal(await page.locator('#imp-review').count(), 0);
  });

  test('a photo dropped on the import page is offered to the photo page', async () => {
    await page.goto(`${app.base_url}/#/import`);
    await page.locator('#imp-text').waitFor();
    const png = fs.readFileSync(path.join(REPO, 'tests', 'fixtures', 'images', 'pic_7x5.png')).toString('base64');
    await page.evaluate((data) => {
      const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
      const transfer = new DataTransfer();
      transfer.items.add(new File([bytes], '料袋.png', {type: 'image/png'}));
      document.querySelector('.imp-drop').dispatchEvent(new DragEvent('drop', {dataTransfer: transfer, bubbles: true, cancelable: true}));
    }, png);
    await page.getByRole('button', {name: '去拍照识别'}).click();
    await page.waitForFunction(() => location.hash === '#/photo');
    await page.locator('#ph-grid .ph-name', {hasText: '料袋.png'}).waitFor();
  });
});
