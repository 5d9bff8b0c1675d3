// Data packages on the maintenance page against the real server: export, clear the store, import
// the package back through the confirmation, see the result table and the backup, and find the
// rows again with the search page; import an own export back, asked first, and restore it.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {describe, test} from 'node:test';
import {api, fresh_app_per_test, screenshot, subcat_items} from './harness.js';

const row = (name, brand, qty) => ({name, brand, package: '0603', qty, location: 'A1', subcat: '', spec: '1%', datasheet: '', note: ''});

describe('data packages', () => {
  let app;
  let page;

  fresh_app_per_test((s) => ({app, page} = s));

  test('exports, imports into a cleared store and finds the rows again', async () => {
    await api(app, 'POST', '/api/save', {name: '贴片电阻', items: [row('PKG-10K', 'YAGEO', '100'), row('PKG-1K', 'KOA', '20')]});
    await api(app, 'POST', '/api/save', {name: '稳压二极管', items: [row('PKG-BZT52', 'ST', '30')]});

    await page.goto(`${app.base_url}/#/maintenance`);
    await page.click('#pkg-export');
    const shown = page.locator('#pkg-export-path');
    await shown.waitFor();
    const zip_path = await shown.textContent();
    assert.equal(path.dirname(zip_path), path.join(app.app_dir, 'data', 'exports'));
    const bytes = fs.readFileSync(zip_path);

    await api(app, 'POST', '/api/data/clear', {scope: 'all'});
    assert.equal((await api(app, 'GET', '/api/search?q=PKG-')).total, 0);

    await page.reload();
    await page.locator('#pkg-drop').waitFor();
    await page.setInputFiles('#pkg-file', {name: 'stock.zip', mimeType: 'application/zip', buffer: bytes});
    const dialog = page.locator('dialog.qb-dialog');
    await dialog.waitFor();
    assert.match(await dialog.textContent(), /合并，不替换/);
    assert.match(await dialog.textContent(), /backups/);
    await dialog.getByRole('button', {name: '备份并导入'}).click();

    const table = page.locator('#pkg-import-table');
    await table.waitFor();
    const cells = await table.locator('tbody tr').allTextContents();
    assert.deepEqual(cells.sort(), ['稳压二极管新增 1 行', '贴片电阻新增 2 行'].sort());
    await page.locator('#pkg-backup-table tbody tr').first().waitFor();
    assert.equal(await page.locator('#pkg-backup-table tbody tr').count(), 1);
    await screenshot(page, 'packages-imported');

    await page.goto(`${app.base_url}/#/search?q=PKG-`);
    await page.locator('.inv-results tbody tr').first().waitFor();
    const names = await page.locator('.inv-results .inv-result-link').allTextContents();
    assert.deepEqual(names.map((n) => n.trim()).sort(), ['PKG-10K', 'PKG-1K', 'PKG-BZT52']);
  });

  // Importing one's own export used to merge it and double every count. The page now asks, naming
  // what a merge would do, and offers 恢复, which puts the tables back as exported.
  test('importing its own export asks first and restores the tables as exported', async () => {
    await api(app, 'POST', '/api/save', {name: '贴片电阻', items: [row('PKG-0R', 'UniOhm', '2500'), row('PKG-1K', 'KOA', '20')]});
    await page.goto(`${app.base_url}/#/maintenance`);
    await page.click('#pkg-export');
    const shown = page.locator('#pkg-export-path');
    await shown.waitFor();
    const bytes = fs.readFileSync(await shown.textContent());

    // Later: a withdraw and a new row.
    await api(app, 'POST', '/api/withdraw', {name: '贴片电阻', items: [{row: 0, qty: 500}]});
    await api(app, 'POST', '/api/save', {name: '贴片电阻', items: [
      row('PKG-0R', 'UniOhm', '2000'), row('PKG-1K', 'KOA', '20'), row('PKG-2K', 'KOA', '7')]});

    const choose = async () => {
      await page.setInputFiles('#pkg-file', {name: 'backup.zip', mimeType: 'application/zip', buffer: bytes});
      await page.locator('dialog.qb-dialog').getByRole('button', {name: '备份并导入'}).click();
      const asked = page.locator('dialog.qb-dialog');
      await asked.getByRole('button', {name: '恢复'}).waitFor();
      return asked;
    };
    let asked = await choose();
    assert.match(await asked.textContent(), /这个数据包导出自本机（\d{4}-\d\d-\d\d \d\d:\d\d:\d\d），合并会把数量相加/);
    await screenshot(page, 'packages-restore-dialog-1200');
    await page.setViewportSize({width: 1600, height: 900});
    await screenshot(page, 'packages-restore-dialog-1600');
    await page.setViewportSize({width: 1200, height: 780});

    // Cancelled: nothing changed, no backup taken.
    await asked.getByRole('button', {name: '取消'}).click();
    await page.getByText('已取消导入，未做任何修改。').waitFor();
    assert.equal(fs.existsSync(path.join(app.app_dir, 'backups')), false);
    let items = await subcat_items(app, '贴片电阻');
    assert.deepEqual(items.map((i) => [i.name, i.qty]), [['PKG-0R', '2000'], ['PKG-1K', '20'], ['PKG-2K', '7']]);

    asked = await choose();
    await asked.getByRole('button', {name: '恢复'}).click();
    const table = page.locator('#pkg-import-table');
    await table.waitFor();
    assert.deepEqual(await table.locator('tbody tr').allTextContents(), ['贴片电阻写入 2 行，替换原有 3 行']);
    assert.match(await page.locator('#pkg-import-result').textContent(), /恢复完成：1 个表格已换成数据包中的内容/);
    await screenshot(page, 'packages-restored');
    items = await subcat_items(app, '贴片电阻');
    assert.deepEqual(items.map((i) => [i.name, i.qty, i.location]), [['PKG-0R', '2500', 'A1'], ['PKG-1K', '20', 'A1']]);
    await page.locator('#pkg-backup-table tbody tr').first().waitFor();
    assert.equal(await page.locator('#pkg-backup-table tbody tr').count(), 1);
    const undo = await api(app, 'GET', '/api/undo');
    assert.equal(undo.items[0].action, '恢复数据包');
  });

  test('a file that is no package is refused with the service message and changes nothing', async () => {
    await page.goto(`${app.base_url}/#/maintenance`);
    await page.locator('#pkg-drop').waitFor();
    await page.setInputFiles('#pkg-file', {name: 'broken.zip', mimeType: 'application/zip', buffer: Buffer.from('no zip')});
    await page.locator('dialog.qb-dialog').getByRole('button', {name: '备份并导入'}).click();
    await page.locator('#pkg-import-result .danger-text').waitFor();
    assert.match(await page.locator('#pkg-import-result').textContent(), /不是有效的 ZIP 数据包/);
    assert.equal(fs.existsSync(path.join(app.app_dir, 'backups')), false);
  });
});
