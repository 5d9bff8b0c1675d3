// The brands page against the real server: the merged brand list, the filter, a brand's rows
// linking to their table rows, the summary download and the catalogue file.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {describe, test} from 'node:test';
import {api, fresh_app_per_test, screenshot} from './harness.js';

const row = (name, brand, qty) => ({name, brand, package: '0603', qty, location: 'A1', subcat: '', spec: '', datasheet: '', note: ''});

describe('brands page', () => {
  let app;
  let page;

  fresh_app_per_test((s) => ({app, page} = s), {
    setup: async () => {
      await api(app, 'POST', '/api/save', {name: '贴片电阻', items: [
        row('R-10K', 'FOJAN', '100'), row('R-1K', 'FOJAN(富捷)', '50'), row('R-22', '富捷', '20'),
        row('R-47', 'KOA', '500'), row('R-4K7', 'FOJAN', '30'),
      ]});
      await api(app, 'POST', '/api/save', {name: '贴片电容(MLCC)', items: [row('C-100N', 'FOJAN', '10')]});
    },
  });

  test('lists merged brands, filters, opens a brand and links its rows to the table', async () => {
    await page.goto(`${app.base_url}/#/brands`);
    const rows = page.locator('.brand-table tbody tr');
    await rows.first().waitFor();
    // KOA has the most pieces (500), FOJAN with its variants 210; FOJAN is written so in three
    // rows, more than its other forms.
    assert.deepEqual(await page.locator('.brand-table .brand-name').allTextContents(), ['KOA', 'FOJAN']);
    assert.match(await rows.nth(1).textContent(), /别名：FOJAN\(富捷\)/);
    await screenshot(page, 'brands-list');

    await page.fill('#brand-filter', 'r-22');
    assert.deepEqual(await page.locator('.brand-table .brand-name').allTextContents(), ['FOJAN']);
    await page.fill('#brand-filter', '');

    await page.locator('.brand-name', {hasText: 'FOJAN'}).click();
    const items = page.locator('.brand-items tbody tr');
    await items.first().waitFor();
    assert.equal(await items.count(), 5);
    assert.match(page.url(), /#\/brands\?brand=FOJAN$/);
    assert.match(await page.locator('.brand-detail').textContent(), /富捷/);
    await screenshot(page, 'brands-detail');

    // The third resistor row is R-22.
    await items.locator('a.inv-result-link', {hasText: 'R-22'}).click();
    await page.waitForURL(/#\/categories\?sub=/);
    const url = new URL(page.url().replace('#/', ''));
    assert.equal(url.searchParams.get('sub'), '贴片电阻');
    assert.equal(url.searchParams.get('row'), '2');
  });

  test('downloads the summary and writes the catalogue into the data directory', async () => {
    await page.goto(`${app.base_url}/#/brands`);
    await page.locator('.brand-table tbody tr').first().waitFor();
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#brand-export')]);
    assert.match(download.suggestedFilename(), /^quillbin_品牌汇总_\d{8}_\d{6}\.xlsx$/);
    const saved = path.join(app.app_dir, 'summary.xlsx');
    await download.saveAs(saved);
    assert.equal(fs.readFileSync(saved).subarray(0, 2).toString(), 'PK');

    await page.click('#brand-catalog');
    await page.locator('#brand-catalog-path code').waitFor();
    const shown = await page.locator('#brand-catalog-path code').textContent();
    assert.equal(shown, path.join(app.app_dir, 'data', '品牌库.xlsx'));
    assert.ok(fs.existsSync(shown));
    await screenshot(page, 'brands-catalog');
  });
});
