// The shell: every navigation entry reaches its page through the hash route, in the light and the
// dark theme, without script errors. Screenshots go to test-artifacts/ for a person to look at.

import assert from 'node:assert/strict';
import {test} from 'node:test';
import {api, screenshot, shared_app} from './harness.js';

const PAGES = [
  ['home', '首页'],
  ['categories', '分类'],
  ['search', '搜索'],
  ['import', '导入'],
  ['bom', 'BOM'],
  ['brands', '品牌'],
  ['unclassified', '未分类'],
  ['history', '历史'],
  ['maintenance', '维护'],
  ['sync', '同步'],
  ['settings', '设置'],
];

let app;
let page;

shared_app((s) => ({app, page} = s));

for (const theme of ['light-blue', 'dark']) {
  test(`every page opens from the navigation (${theme})`, async () => {
    await api(app, 'POST', '/api/settings', {theme});

    await page.goto(`${app.base_url}/`);
    await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
    assert.match(page.url(), /#\/home$/, 'the bare address lands on the home page');

    for (const [path, label] of PAGES) {
      await page.locator('#qb-nav').getByRole('link', {name: label, exact: true}).click();
      await page.waitForURL(`**/#/${path}`);
      await page.locator(`.page-body[data-page="${path}"] .card`).first().waitFor();
      assert.equal(await page.locator('#qb-title').textContent(), label);
      assert.equal(await page.locator('#qb-nav [aria-current="page"]').textContent(), label);
      await page.evaluate(() => document.fonts.ready);
      await screenshot(page, `${path}-${theme === 'dark' ? 'dark' : 'light'}`);
    }

    await page.goto(`${app.base_url}/#/no-such-page`);
    await page.waitForURL('**/#/home');
  });
}

test('an answer that is not JSON becomes a visible error, not a silent failure', async () => {
  await page.goto(`${app.base_url}/#/home`);
  await page.locator('.page-body .card').first().waitFor();
  // A stylesheet stands in for any non-JSON answer, such as the service's plain error pages.
  const outcome = await page.evaluate(async () => {
    const {api} = await import('/static/js/api.js');
    try {
      await api.get('/static/css/app.css');
      return null;
    } catch (err) {
      return {name: err.name, status: err.status};
    }
  });
  assert.deepEqual(outcome, {name: 'ApiError', status: 200});
  await page.locator('#qb-toasts .toast.error[role="alert"]').waitFor();
});
