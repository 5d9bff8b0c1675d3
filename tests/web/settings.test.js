// The settings page against the real server: live theme, server-side clamping, the sync
// cross-check refusal, background upload and the native folder picker.

import assert from 'node:assert/strict';
import {describe, test} from 'node:test';
import {fresh_app_per_test} from './harness.js';

// Relative luminance 0..255 of a CSS rgb()/rgba() colour.
function luminance(css) {
  const [r, g, b] = css.match(/[\d.]+/g).map(Number);
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

const page_background = (page) =>
  page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor);

async function stored_settings(app) {
  const response = await fetch(`${app.base_url}/api/settings`);
  assert.equal(response.status, 200);
  return response.json();
}

describe('settings page', () => {
  let browser;
  let app;
  let page;

  fresh_app_per_test((s) => ({browser, app, page} = s));

  async function open_settings() {
    await page.goto(`${app.base_url}/#/settings`);
    await page.locator('#set-font_size').waitFor();
  }

  async function save() {
    await page.getByRole('button', {name: '保存设置'}).click();
    await page.locator('.save-status.ok, .save-status.error').waitFor();
  }

  test('dark theme restyles the page at once and is applied on every page after a save', async () => {
    await open_settings();
    assert.equal(await page.locator('#set-resolved').textContent(), (await stored_settings(app)).resolved_data_dir);
    assert.ok(luminance(await page_background(page)) > 160, 'default theme is light');

    await page.locator('.theme-choice[data-theme="dark"]').click();
    assert.ok(luminance(await page_background(page)) < 60, 'dark preview before saving');

    await save();
    assert.equal((await stored_settings(app)).theme, 'dark');

    // A fresh load without the cached look must still come up dark: from GET /api/settings.
    await page.evaluate(() => localStorage.clear());
    const other = await browser.page();
    await other.goto(`${app.base_url}/#/history`);
    await other.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    assert.ok(luminance(await page_background(other)) < 60);
    await other.close();
    assert.deepEqual(other.errors.map(String), []);
  });

  test('font size beyond the range comes back clamped and scales the page', async () => {
    await open_settings();
    const size = () => page.evaluate(() => parseFloat(getComputedStyle(document.documentElement).fontSize));
    const before_px = await size();

    await page.locator('#set-font_size').fill('200');
    await save();

    // The endpoint clamps font_size to 80..130; the page shows what was stored.
    assert.equal(await page.locator('#set-font_size').inputValue(), '130');
    assert.equal((await stored_settings(app)).font_size, 130);
    assert.ok(Math.abs((await size()) / before_px - 1.3) < 0.01);
  });

  test('a GitHub remote in the Gitee block is refused with the server message', async () => {
    await open_settings();
    await page.locator('#set-sync_provider-gitee').check();
    await page.locator('#set-gitee_sync-remote_url').fill('https://github.com/someone/parts.git');
    await page.locator('#set-gitee_sync-local_dir').fill('/tmp/parts-sync');
    await save();

    const message = 'Gitee 配置不能填写 GitHub 仓库地址，请检查远端地址';
    assert.equal(await page.locator('.save-status.error').textContent(), message);
    await page.locator('.toast.error', {hasText: message}).waitFor();
    assert.equal((await stored_settings(app)).gitee_sync.remote_url, '');
  });

  test('background upload previews the stored image; other formats show the refusal', async () => {
    // 2x2 red PNG
    const png = Buffer.from(
      'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGP4z8AARAwQCgAf7gP9i18U1AAAAABJRU5ErkJggg==',
      'base64');
    await open_settings();
    await page.locator('#set-bg-file').setInputFiles({name: 'Board.PNG', mimeType: 'image/png', buffer: png});

    const preview = page.locator('#set-bg-preview img');
    await preview.waitFor();
    await page.waitForFunction(() => document.querySelector('#set-bg-preview img')?.naturalWidth === 2);
    const src = await preview.getAttribute('src');
    assert.match(src, /^\/data\/backgrounds\/[^/]+\.png$/);
    assert.ok((await page.locator('#qb-bg').evaluate((el) => el.style.backgroundImage)).includes(src));
    assert.equal((await stored_settings(app)).background, '', 'upload alone changes no setting');

    await save();
    assert.equal('/data/' + (await stored_settings(app)).background, src);

    await page.locator('#set-bg-file').setInputFiles({name: 'anim.gif', mimeType: 'image/gif', buffer: png});
    await page.locator('.toast.error', {hasText: '仅支持 png/jpg/webp/bmp 图片'}).waitFor();
    assert.equal(await preview.getAttribute('src'), src, 'a refused upload keeps the preview');

    // the name is not enough: a text file called .png is no picture
    await page.locator('#set-bg-file').setInputFiles({name: 'notes.png', mimeType: 'image/png',
      buffer: Buffer.from('名称,数量\n100nF,10\n')});
    await page.locator('.toast.error', {hasText: '文件内容不是有效的 png/jpg/webp/bmp 图片'}).waitFor();
    assert.equal(await preview.getAttribute('src'), src);
  });

  test('leaving with unsaved changes asks first; leaving anyway restores the saved look', async () => {
    await open_settings();
    const nav_home = page.locator('#qb-nav').getByRole('link', {name: '首页', exact: true});
    const dialog = page.locator('dialog.qb-dialog');

    // nothing changed: no question
    await nav_home.click();
    await page.waitForURL(/#\/home$/);
    await open_settings();

    await page.locator('.theme-choice[data-theme="dark"]').click();
    await nav_home.click();
    await dialog.getByRole('button', {name: '留在此页'}).click();
    assert.match(page.url(), /#\/settings$/);
    assert.ok(luminance(await page_background(page)) < 60, 'the preview stays');

    await nav_home.click();
    await dialog.getByRole('button', {name: '放弃修改并离开'}).click();
    await page.waitForURL(/#\/home$/);
    await page.waitForFunction(() => document.documentElement.dataset.theme !== 'dark');
    assert.equal((await stored_settings(app)).theme, 'light-blue');
  });

  test('the browse button appears only with the native bridge and fills the data path', async () => {
    await open_settings();
    assert.equal(await page.getByRole('button', {name: '浏览'}).count(), 0);

    await page.addInitScript(() => {
      window.quillbin = {choose_dir: () => Promise.resolve('/srv/parts-data')};
    });
    await page.reload();
    await page.locator('#set-font_size').waitFor();
    await page.getByRole('button', {name: '浏览'}).click();
    await page.waitForFunction(() => document.getElementById('set-data_dir').value === '/srv/parts-data');
  });
});
