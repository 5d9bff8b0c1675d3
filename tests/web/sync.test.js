// The sync page against the real server and real git: a bare repository on disk stands in for the
// hosting service, and a second working copy plays another installation that pushed one event.
// Checking lists that event, importing puts it into the ledger, and submitting the chosen local
// records pushes exactly those; a repository that cannot be reached shows a Chinese message with
// git's own words folded under 详情.

import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {test} from 'node:test';
import {api, screenshot, shared_app} from './harness.js';

const git = (cwd, ...args) =>
  execFileSync('git', ['-c', 'user.name=t', '-c', 'user.email=t@t', '-c', 'commit.gpgsign=false', ...args],
    {cwd, encoding: 'utf8'});

let app;
let page;
let work;

function local_record(id, action, name, delta) {
  return {
    record_id: id, time: '2026-12-01T10:00:00+08:00', action, operator: '', reason: `${action}测试`,
    source: 'withdraw', undo_id: '', event_id: '', origin: 'local', sync_status: 'pending', total_delta: delta,
    details: [{subcat: '电阻', row: 0, name, delta, quantity_before: 10, quantity_after: 10 + delta}],
  };
}

// A bare repository with one commit, and another installation's event already pushed to it.
function make_remote() {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'qb-web-sync-'));
  const seed = path.join(work, 'seed');
  fs.mkdirSync(seed);
  git(seed, 'init', '-q', '-b', 'main');
  fs.writeFileSync(path.join(seed, 'README'), 'sync\n');
  git(seed, 'add', 'README');
  git(seed, 'commit', '-q', '-m', 'init');
  git(work, 'clone', '-q', '--bare', seed, 'remote.git');
  // Another installation's event, already in the repository.
  const other = path.join(work, 'other');
  git(work, 'clone', '-q', path.join(work, 'remote.git'), other);
  fs.mkdirSync(path.join(other, 'events', '2026', '12', '01'), {recursive: true});
  fs.writeFileSync(path.join(other, 'events', '2026', '12', '01', 'evt-from-bob.json'), JSON.stringify({
    event_id: 'evt-from-bob', event_version: 2, operation: 'withdraw', username: 'bob',
    created_at: '2026-12-01T09:00:00+08:00', reason: '样机维修',
    items: [{part_id: '电容|100nF', subcat: '电容', name: '100nF', delta: -4, quantity_before: 50, quantity_after: 46}],
  }, null, 2));
  git(other, 'add', '-A');
  git(other, 'commit', '-q', '-m', 'bob');
  git(other, 'push', '-q', 'origin', 'main');
}

shared_app((s) => ({app, page} = s), {
  start: make_remote,
  setup: async (started) => {
    fs.mkdirSync(path.join(started.app_dir, 'data'), {recursive: true});
    fs.writeFileSync(path.join(started.app_dir, 'data', 'ledger.jsonl'),
      [local_record('ledger-aaaaaaaaaaaa', '取出', '10k', -2), local_record('ledger-bbbbbbbbbbbb', '录入', '4k7', 5)]
        .map((r) => JSON.stringify(r) + '\n').join(''));
    await api(started, 'POST', '/api/settings', {
      sync_provider: 'git',
      git_sync: {enabled: true, remote_url: `file://${path.join(work, 'remote.git')}`,
        local_dir: path.join(work, 'copy'), username: 'alice'},
    });
  },
  teardown: () => work && fs.rmSync(work, {recursive: true, force: true}),
});

test('check, import the remote event and submit one chosen record', async () => {
  await page.goto(`${app.base_url}/#/sync`);
  const records = page.locator('#sync-records tbody tr');
  await records.first().waitFor();
  assert.equal(await records.count(), 2);
  assert.match(await page.locator('#sync-remote').textContent(), /remote\.git$/);

  await page.locator('#sync-check').click();
  await page.locator('#sync-events tbody tr').first().waitFor();
  assert.equal(await page.locator('#sync-summary .sync-progress').isVisible(), false, 'progress ends with the answer');
  assert.match(await page.locator('#sync-summary .sync-result').textContent(), /已首次克隆 Git 仓库，未读事件 1 条/);
  const event_row = page.locator('#sync-events tbody tr');
  assert.equal(await event_row.count(), 1);
  assert.match(await event_row.textContent(), /bob.*样机维修.*电容 · 100nF/);
  await page.evaluate(() => document.fonts.ready);
  await screenshot(page, 'sync-checked');

  await page.locator('#sync-import').click();
  await page.locator('#qb-toasts .toast', {hasText: '已导入 1 条线上事件到出入账本'}).waitFor();
  assert.equal(await page.locator('#sync-events tbody tr').count(), 0);
  const ledger = await api(app, 'GET', '/api/sync/pending');
  assert.equal(ledger.count, 2, 'the remote record is not offered for submission');

  // Submit only the restock.
  await page.locator('tr[data-record-id="ledger-aaaaaaaaaaaa"] input[type="checkbox"]').uncheck();
  await page.locator('#sync-submit').click();
  // Asked first, naming how many records go out; then told what went.
  const ask = page.locator('dialog.qb-dialog');
  assert.match(await ask.textContent(), /将把 1 条本机账本记录作为事件推送到远端仓库/);
  await page.evaluate(() => document.fonts.ready);
  await screenshot(page, 'sync-submit-ask');
  await ask.getByRole('button', {name: '提交 1 条'}).click();
  await page.locator('#qb-toasts .toast', {hasText: '已提交 1 条记录（1 个事件文件）'}).waitFor();
  await page.locator('#sync-records tbody tr').nth(1).waitFor({state: 'detached'});
  assert.deepEqual(await page.locator('#sync-records tbody tr').evaluateAll((rows) => rows.map((r) => r.dataset.recordId)),
    ['ledger-aaaaaaaaaaaa']);
  const pushed = git(work, '--git-dir', 'remote.git', 'ls-tree', '-r', '--name-only', 'main', '--', 'events');
  assert.match(pushed, /evt-bbbbbbbbbbbb-[0-9a-f]{8}\.json/);
  assert.doesNotMatch(pushed, /evt-aaaaaaaaaaaa/);

  // The own event does not come back as unread.
  await page.locator('#sync-check').click();
  await page.locator('#sync-summary .sync-result', {hasText: '未读事件 0 条'}).waitFor();
  await page.evaluate(() => document.fonts.ready);
  await screenshot(page, 'sync-submitted');
});

test('bad event files from a peer are named while the good ones come in', async () => {
  const other = path.join(work, 'other');
  git(other, 'pull', '-q');
  fs.mkdirSync(path.join(other, 'events', '2026', '12', '02'), {recursive: true});
  fs.writeFileSync(path.join(other, 'events', '2026', '12', '02', 'broken.json'), '{"event_id": ');
  fs.writeFileSync(path.join(other, 'events', '2026', '12', '02', 'evt-good.json'), JSON.stringify({
    event_id: 'evt-good', event_version: 1, part_id: '电阻|1k', operation: 'restock', delta: 3, username: 'bob'}));
  git(other, 'add', '-A');
  git(other, 'commit', '-q', '-m', 'bad and good');
  git(other, 'push', '-q', 'origin', 'main');

  await page.goto(`${app.base_url}/#/sync`);
  await page.locator('#sync-records tbody tr').first().waitFor();
  await page.locator('#sync-check').click();
  await page.locator('#sync-events tbody tr').first().waitFor();
  assert.equal(await page.locator('#sync-events tbody tr').count(), 1);
  const bad = page.locator('#sync-summary .sync-bad');
  assert.match(await bad.textContent(), /跳过了 1 个无法使用的事件文件/);
  assert.match(await bad.textContent(), /events\/2026\/12\/02\/broken\.json/);
  await page.evaluate(() => document.fonts.ready);
  await screenshot(page, 'sync-bad-events');
  await page.locator('#sync-import').click();
  await page.locator('#qb-toasts .toast', {hasText: '已导入 1 条线上事件到出入账本'}).waitFor();
});

test('a repository that cannot be reached shows a Chinese message with git\'s words folded', async () => {
  await api(app, 'POST', '/api/settings', {
    sync_provider: 'git',
    git_sync: {enabled: true, remote_url: `file://${path.join(work, 'missing.git')}`,
      local_dir: path.join(work, 'copy-2'), username: 'alice'},
  });
  await page.goto(`${app.base_url}/#/sync`);
  await page.locator('#sync-records tbody tr').first().waitFor();
  await page.locator('#sync-check').click();
  const error = page.locator('#sync-summary .sync-error');
  await error.waitFor();
  assert.match(await error.locator('.sync-error-message').textContent(), /^克隆远端仓库失败/);
  const fold = error.locator('details.sync-detail');
  assert.equal(await fold.locator('summary').textContent(), '详情');
  assert.equal(await fold.locator('pre').isVisible(), false, 'git\'s words start folded');
  await fold.locator('summary').click();
  assert.match(await fold.locator('pre').textContent(), /missing\.git/);
  await page.evaluate(() => document.fonts.ready);
  await screenshot(page, 'sync-failed');
});
