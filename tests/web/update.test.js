// 检查更新 on the settings page against the real server, whose release call goes to a stand-in
// on a free loopback port: a newer release with its assets, then a rate-limited answer that the
// card reports instead of hanging; a build without a release address, and no network.

import assert from 'node:assert/strict';
import http from 'node:http';
import {after, before, describe, test} from 'node:test';
import {fresh_app_per_test, screenshot} from './harness.js';

// Answers GET …/releases/latest with whatever `reply` holds at the time.
async function start_release_double() {
  const double = {reply: {status: 200, body: '{}'}, calls: 0};
  const server = http.createServer((req, res) => {
    double.calls += 1;
    res.writeHead(double.reply.status, {'Content-Type': 'application/json'});
    res.end(double.reply.body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  double.url = `http://127.0.0.1:${server.address().port}/repos/o/r/releases/latest`;
  double.stop = () => new Promise((resolve) => server.close(resolve));
  return double;
}

describe('release check', () => {
  let releases;
  let app;
  let page;

  before(async () => {
    releases = await start_release_double();
  });
  after(async () => {
    await releases?.stop();
  });
  fresh_app_per_test((s) => ({app, page} = s), {start: () => ({env: {QUILLBIN_RELEASES_URL: releases.url}})});

  test('shows a newer release with its installers, then a refused call', async () => {
    releases.reply = {status: 200, body: JSON.stringify({
      tag_name: 'v4.1.0',
      published_at: '2026-12-01T10:00:00Z',
      html_url: 'https://127.0.0.1/o/r/releases/tag/v4.1.0',
      body: '修复若干问题',
      assets: [
        {name: 'Quillbin-4.1.0.exe', browser_download_url: 'https://127.0.0.1/o/r/a.exe', size: 2097152, digest: 'sha256:ab12'},
        {name: 'checksums.txt', browser_download_url: 'https://127.0.0.1/o/r/c.txt', size: 10},
        // Not on the release host, or no https: never offered.
        {name: 'Quillbin-4.1.0-setup.exe', browser_download_url: 'javascript:alert(1)', size: 10},
        {name: 'Quillbin-4.1.0.zip', browser_download_url: 'https://evil.example/q.zip', size: 10},
      ],
    })};
    await page.goto(`${app.base_url}/#/settings`);
    await page.click('#update-check');
    const verdict = page.locator('#update-result .update-verdict');
    await verdict.waitFor();
    assert.equal(await verdict.getAttribute('data-state'), 'update');
    assert.match(await verdict.textContent(), /4\.1\.0/);
    const links = page.locator('#update-result .update-assets a');
    assert.equal(await links.count(), 1);
    assert.equal(await links.first().getAttribute('href'), 'https://127.0.0.1/o/r/a.exe');
    assert.match(await page.locator('#update-result').textContent(), /当前版本 4\.0\.2/);
    await screenshot(page, 'update-check-newer');

    releases.reply = {status: 403, body: '{"message":"API rate limit exceeded"}'};
    await page.click('#update-check');
    const refused = page.locator('#update-result .danger-text');
    await refused.waitFor();
    assert.match(await refused.textContent(), /无法连接 GitHub Release: .*403/);
    assert.equal(await page.locator('#update-check').isDisabled(), false);
    await screenshot(page, 'update-check-refused');
    assert.equal(releases.calls, 2);
  });
});

describe('release check without a release address', () => {
  let app;
  let page;
  fresh_app_per_test((s) => ({app, page} = s), {start: () => ({env: {QUILLBIN_RELEASES_URL: ''}})});

  test('says this build checks for no update, at once', async () => {
    await page.goto(`${app.base_url}/#/settings`);
    await page.click('#update-check');
    const verdict = page.locator('#update-result .update-verdict');
    await verdict.waitFor();
    assert.equal(await verdict.getAttribute('data-state'), 'unconfigured');
    assert.equal(await verdict.textContent(), '未配置更新地址：此版本不检查更新');
    assert.equal(await page.locator('#update-result .danger-text').count(), 0);
    await screenshot(page, 'update-check-unconfigured');
  });
});

describe('release check without a network', () => {
  let app;
  let page;
  // Port 9 (discard) has no listener here: the connection is refused.
  fresh_app_per_test((s) => ({app, page} = s),
    {start: () => ({env: {QUILLBIN_RELEASES_URL: 'http://127.0.0.1:9/repos/o/r/releases/latest'}})});

  test('says the service cannot be reached, with the detail folded', async () => {
    await page.goto(`${app.base_url}/#/settings`);
    await page.click('#update-check');
    const refused = page.locator('#update-result .danger-text');
    await refused.waitFor();
    assert.equal(await refused.textContent(), '无法连接更新服务器（网络不可用）');
    const fold = page.locator('#update-result details.update-detail');
    assert.equal(await fold.getAttribute('open'), null);
    assert.equal(await fold.locator('summary').textContent(), '详情');
    assert.ok((await fold.locator('code').textContent()).length > 0);
    await screenshot(page, 'update-check-offline');
  });
});
