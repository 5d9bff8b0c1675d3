// The settings page against the real server: live theme, server-side clamping, the sync
// cross-check refusal, background upload and the native folder picker.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {describe, test} from 'node:test';
import {fresh_app_per_test, screenshot} from './harness.js';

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
    await page.locator('#set-save-status.ok, #set-save-status.error').waitFor();
  }

  // A data path that is a file, or an AI address without http://, used to save as "设置已保存" and then
  // fail on every page or every AI call.
  test('settings that cannot work are refused under their field and nothing is saved', async () => {
    const file = path.join(app.app_dir, 'notes.txt');
    fs.writeFileSync(file, 'not a folder');
    const cases = [
      {field: '#set-data_dir', value: file, key: 'data_dir', message: `「${file}」是一个文件，不能用作数据目录`},
      {field: '#set-ai-base_url', value: 'api.deepseek.com', key: 'ai.base_url',
        message: 'AI 服务地址无效：须以 http:// 或 https:// 开头'},
    ];
    for (const c of cases) {
      await open_settings();
      const before = await stored_settings(app);
      await page.locator('.theme-choice[data-theme="green"]').click();
      await page.locator(c.field).fill(c.value);
      await save();
      const problem = page.locator(`.field-problem[data-field="${c.key}"]`);
      assert.equal(await problem.textContent(), c.message);
      assert.equal(await page.locator(c.field).getAttribute('aria-invalid'), 'true');
      assert.match(await page.locator('#set-save-status').textContent(), /未保存/);
      assert.deepEqual(await stored_settings(app), before, `${c.key}: nothing saved`);
      await screenshot(page, `settings-refused-${c.key.replace('.', '-')}`);
      // corrected, it saves and the message goes
      await page.locator(c.field).fill(c.key === 'data_dir' ? '' : 'https://api.deepseek.com');
      await save();
      assert.equal(await page.locator('#set-save-status').textContent(), '设置已保存');
      assert.equal(await page.locator('.field-problem').count(), 0);
    }
  });

  // The key store may ask for its password in a window of its own; the page says so while it waits.
  test('a save that waits on the key store says where to look', async () => {
    await open_settings();
    await page.route('**/api/settings', async (route) => {
      if (route.request().method() !== 'POST') return route.continue();
      await new Promise((resolve) => setTimeout(resolve, 3000));
      return route.continue();
    });
    await page.locator('#set-ai-api_key').fill('sk-slow-keyring-0123');
    await page.getByRole('button', {name: '保存设置'}).click();
    const status = page.locator('#set-save-status');
    await page.waitForFunction(() => /密钥库/.test(document.querySelector('#set-save-status').textContent), null,
      {timeout: 2900});
    assert.match(await status.textContent(), /另一个窗口/);
    await screenshot(page, 'settings-waiting-on-keyring');
    await page.locator('#set-save-status.ok').waitFor();
    assert.equal(await status.textContent(), '设置已保存');
  });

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
    assert.equal(await page.locator('#set-save-status.error').textContent(), message);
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
