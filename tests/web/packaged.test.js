// The program as a user installs it (cmake --install) and starts it in browser mode: the first
// start shows the packaged sample stock, also when a setting was saved before that first look; and
// the item tables of the sample stock show brand, package and subcategory uncut at 1200×780.

import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {after, afterEach, before, describe, test} from 'node:test';
import {api, build_dir, open_browser, screenshot, start_app} from './harness.js';

const installs = [];

function install() {
  const prefix = fs.mkdtempSync(path.join(os.tmpdir(), 'qb-installed-'));
  installs.push(prefix);
  execFileSync('cmake', ['--install', build_dir(), '--prefix', prefix], {stdio: 'ignore'});
  return prefix;
}

// The item workbooks the package ships, one per subcategory that holds items (the undo snapshots,
// BOM lists and the unclassified store are workbooks too, but no subcategory tables).
function sample_tables(prefix) {
  const root = path.join(prefix, 'resources', 'data');
  const skip = new Set(['撤回日志', 'BOM清单', '未分类']);
  let count = 0;
  for (const folder of fs.readdirSync(root, {withFileTypes: true})) {
    if (!folder.isDirectory() || skip.has(folder.name)) continue;
    count += fs.readdirSync(path.join(root, folder.name)).filter((f) => f.endsWith('.xlsx')).length;
  }
  return count;
}

describe('packaged browser mode', () => {
  let browser;
  let app;
  let page;

  before(async () => {
    browser = await open_browser();
  });
  after(async () => {
    await browser?.close();
    for (const dir of installs) fs.rmSync(dir, {recursive: true, force: true});
  });
  afterEach(async () => {
    await page?.close();
    await app?.stop();
    app = null;
    assert.deepEqual(page?.errors.map(String) ?? [], []);
  });

  const stat = (key) => page.locator(`.inv-stat[data-stat="${key}"] .inv-stat-value`).textContent();

  async function home_shows_the_sample(prefix) {
    const tables = sample_tables(prefix);
    assert.ok(tables > 0, 'the package carries a sample stock');
    page = await browser.page();
    await page.goto(`${app.base_url}/#/home`);
    await page.locator('.inv-stat').first().waitFor();
    assert.equal(await stat('subcats'), String(tables));
    assert.notEqual(await stat('items'), '0');
  }

  test('the first start shows the sample stock', async () => {
    const prefix = install();
    assert.equal(fs.existsSync(path.join(prefix, 'data')), false);
    app = await start_app({installed: prefix});
    await home_shows_the_sample(prefix);
    await screenshot(page, 'packaged-first-run-home');
  });

  test('a setting saved before the first start does not cost the sample stock', async () => {
    const prefix = install();
    // The settings page of an earlier start (here the build's own server on the same app
    // directory, which never seeds) leaves only data/settings.json behind.
    app = await start_app({app_dir: prefix});
    await api(app, 'POST', '/api/settings', {theme: 'dark'});
    await app.stop();
    assert.deepEqual(fs.readdirSync(path.join(prefix, 'data')), ['settings.json']);

    app = await start_app({installed: prefix});
    await home_shows_the_sample(prefix);
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark',
      'the saved setting is kept');
  });

  test('the sample tables show brand, package and subcategory uncut at 1200×780', async () => {
    const prefix = install();
    app = await start_app({installed: prefix});
    page = await browser.page();
    const overview = await api(app, 'GET', '/api/overview');
    const labels = [];
    for (const card of overview.cards) {
      if (card.key === 'unclassified') continue;
      const category = await api(app, 'GET', `/api/category/${card.key}`);
      for (const sub of category.subcats) if (!labels.includes(sub.name)) labels.push(sub.name);
    }
    assert.equal(labels.length, sample_tables(prefix));

    const cut = [];
    for (const [i, label] of labels.entries()) {
      await page.goto(`${app.base_url}/#/categories?sub=${encodeURIComponent(label)}`);
      await page.locator('#inv-table tbody tr').first().waitFor();
      await page.evaluate(() => document.fonts.ready);
      const clipped = await page.locator('#inv-table').evaluate((table) =>
        [...table.querySelectorAll('td[data-key="brand"], td[data-key="package"], td[data-key="subcat"]')]
          .filter((cell) => cell.scrollWidth > cell.clientWidth)
          .map((cell) => `${cell.dataset.key}: ${cell.textContent}`));
      cut.push(...clipped.map((c) => `${label} ${c}`));
      if (i < 3) await screenshot(page, `packaged-table-${i + 1}`);
    }
    assert.deepEqual(cut, []);
  });
});
