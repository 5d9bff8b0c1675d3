// The backups before package imports on the maintenance page: their size in all, and the number
// an import leaves, changed there and then applied by the next import.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {describe, test} from 'node:test';
import {api, fresh_app_per_test, screenshot} from './harness.js';

describe('backups before package imports', () => {
  let app;
  let page;

  fresh_app_per_test((s) => ({app, page} = s));

  test('shows how much the backups take and keeps only the number asked for', async () => {
    // Three backups left by earlier imports: 1,000 + 2,000 + 3,000 bytes.
    const root = path.join(app.app_dir, 'backups');
    ['20260101_090000', '20260102_090000', '20260103_090000'].forEach((stamp, i) => {
      const folder = path.join(root, `binhold_data_${stamp}`);
      fs.mkdirSync(folder, {recursive: true});
      fs.writeFileSync(path.join(folder, 'ledger.jsonl'), 'x'.repeat(1000 * (i + 1)));
    });

    await page.goto(`${app.base_url}/#/maintenance`);
    const summary = page.locator('#pkg-backup-summary');
    await summary.waitFor();
    assert.match(await summary.textContent(), /共 3 份，占用 5\.9 KB/);
    assert.equal(await page.locator('#pkg-backups-kept').inputValue(), '10');

    await page.fill('#pkg-backups-kept', '2');
    await page.click('#pkg-backups-kept-save');
    await page.locator('.toast', {hasText: '只保留最近 2 份'}).waitFor();
    assert.equal((await api(app, 'GET', '/api/settings')).backups_kept, 2);
    await screenshot(page, 'backups-kept');

    // The next import takes its backup and leaves the newest two.
    const exported = await api(app, 'POST', '/api/data/export', {});
    const form = new FormData();
    form.append('file', new Blob([fs.readFileSync(exported.path)]), 'stock.zip');
    const answer = await fetch(`${app.base_url}/api/data/import?mode=merge`, {method: 'POST', body: form});
    assert.equal(answer.status, 200);
    const left = fs.readdirSync(root).sort();
    assert.equal(left.length, 2);
    assert.equal(left[0], 'binhold_data_20260103_090000');
    assert.equal(path.join(root, left[1]), (await answer.json()).backup);
  });
});
