// Browser-test harness: starts the real quillbin-server on a free loopback port with a fresh app
// directory, and drives Debian's Chromium through playwright-core.
//
//   const app = await start_app();      // {base_url, app_dir, pid, stop()}
//   const app = await start_app({installed: DIR}); // DIR/quillbin-server as installed: a packaged
//                                                  // start in DIR, which stop() leaves in place
//   const app = await start_app({app_dir: DIR});   // the build's server on the app directory DIR,
//                                                  // also left in place
//   start_app({env: {QUILLBIN_OLLAMA_ROOT: …}})         // extra environment for the server (a
//                                                 // BINHOLD_RES_DIR there serves another page)
//   await app.kill()                              // SIGKILL, as a crash; the app directory stays
//   const browser = await open_browser(); // {page(), close()}
//   fresh_app_per_test((s) => ({app, page} = s));  // in a describe: one browser for the suite, a
//                                                 // fresh app and page per test, no page errors
//   await api(app, 'POST', '/api/save', {...})    // JSON in and out; fails the test unless 200
//   await subcat_items(app, label)                // a subcategory table's rows
//
// QB_BUILD_DIR selects the build folder that holds quillbin-server (default build-test).

import {spawn} from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import assert from 'node:assert/strict';
import {after, afterEach, before, beforeEach} from 'node:test';
import {chromium} from 'playwright-core';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const REPO = path.resolve(HERE, '..', '..');
export const ARTIFACTS = path.join(REPO, 'test-artifacts');

function free_port() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const {port} = server.address();
      server.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function wait_until_up(base_url, child, log) {
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) {
      throw new Error(`quillbin-server exited with ${child.exitCode}:\n${log.join('')}`);
    }
    try {
      const response = await fetch(`${base_url}/`, {signal: AbortSignal.timeout(1000)});
      if (response.ok) return;
    } catch {
      // not listening yet
    }
    await sleep(100);
  }
  throw new Error(`quillbin-server did not answer GET / within 20 s:\n${log.join('')}`);
}

export function build_dir() {
  return path.resolve(REPO, process.env.QB_BUILD_DIR || 'build-test');
}

export async function start_app({installed, app_dir: given_app_dir, env: extra_env = {}} = {}) {
  const binary = installed ? path.join(installed, 'quillbin-server') : path.join(build_dir(), 'quillbin-server');
  if (!fs.existsSync(binary)) {
    throw new Error(`${binary} is missing: build quillbin-server first (or set QB_BUILD_DIR)`);
  }
  const app_dir = installed || given_app_dir || fs.mkdtempSync(path.join(os.tmpdir(), 'qb-web-app-'));
  const owned = !installed && !given_app_dir;
  const port = await free_port();
  const log = [];
  // An installed program finds its folders beside itself, as it does for a user.
  const env = {...process.env, ...extra_env, BINHOLD_APP_DIR: app_dir,
    BINHOLD_RES_DIR: extra_env.BINHOLD_RES_DIR || path.join(REPO, 'resources')};
  if (installed) {
    delete env.BINHOLD_APP_DIR;
    delete env.BINHOLD_RES_DIR;
  }
  const child = spawn(binary, ['--no-browser', '--port', String(port)], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  child.stdout.on('data', (chunk) => log.push(String(chunk)));
  child.stderr.on('data', (chunk) => log.push(String(chunk)));
  // The server refuses any Host header other than 127.0.0.1:<port> or localhost:<port>.
  const base_url = `http://127.0.0.1:${port}`;
  try {
    await wait_until_up(base_url, child, log);
  } catch (err) {
    child.kill('SIGKILL');
    if (owned) fs.rmSync(app_dir, {recursive: true, force: true});
    throw err;
  }
  return {
    base_url,
    app_dir,
    log,
    pid: child.pid,
    // Ends the server as a crash would (the app directory stays).
    async kill() {
      if (child.exitCode === null && child.signalCode === null) {
        const exited = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGKILL');
        await exited;
      }
    },
    async stop() {
      if (child.exitCode === null) {
        const exited = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), 3000);
        await exited;
        clearTimeout(timer);
      }
      if (owned) fs.rmSync(app_dir, {recursive: true, force: true});
    },
  };
}

export async function open_browser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qb-web-profile-'));
  // launchPersistentContext passes the fresh profile as --user-data-dir.
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.QB_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    viewport: {width: 1200, height: 780},
    locale: 'zh-CN',
  });
  return {
    context,
    // A new tab that fails the test on any uncaught page error.
    async page() {
      const page = await context.newPage();
      page.errors = [];
      page.on('pageerror', (err) => page.errors.push(err));
      return page;
    },
    async close() {
      await context.close();
      fs.rmSync(profile, {recursive: true, force: true});
    },
  };
}

// What a person sees in the window (a full-page capture would misplace the sticky save bar).
export async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, {recursive: true});
  await page.screenshot({path: path.join(ARTIFACTS, `${name}.png`)});
}

// One JSON call to the app; anything but 200 fails the test with the answer.
export async function api(app, method, route, body) {
  const response = await fetch(`${app.base_url}${route}`, {
    method,
    headers: body === undefined ? {} : {'Content-Type': 'application/json'},
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  assert.equal(response.status, 200, `${method} ${route}: ${text}`);
  return JSON.parse(text);
}

// The rows of a subcategory table as the page gets them.
export async function subcat_items(app, label) {
  return (await api(app, 'GET', `/api/subcat?name=${encodeURIComponent(label)}`)).items;
}

// Hooks for a describe block (or a file): one browser for the block, the app started with
// `start()`'s options for start_app (where a test double can be started first), then `setup(app)`;
// `teardown()` runs once the app has stopped. Every test gets a page of its own, handed to `take`
// with the browser and the app, and must leave it without a page error.
function app_hooks(take, {shared, start, setup, teardown}) {
  let browser;
  let app;
  let page;
  const open_app = async () => {
    app = await start_app(await start?.());
    take({browser, app, page}); // a setup may use what the suite took
    await setup?.(app);
  };
  const close_app = async () => {
    await app?.stop();
    await teardown?.();
  };
  before(async () => {
    browser = await open_browser();
    if (shared) await open_app();
  });
  after(async () => {
    await browser?.close();
    if (shared) await close_app();
  });
  beforeEach(async () => {
    page = await browser.page();
    if (!shared) await open_app();
    take({browser, app, page});
  });
  afterEach(async () => {
    await page?.close();
    if (!shared) await close_app();
    assert.deepEqual(page.errors.map(String), []);
  });
}

// A fresh app for every test.
export function fresh_app_per_test(take, {start, setup, teardown} = {}) {
  app_hooks(take, {shared: false, start, setup, teardown});
}

// One app for all tests of the block, for tests that build on each other or only look.
export function shared_app(take, {start, setup, teardown} = {}) {
  app_hooks(take, {shared: true, start, setup, teardown});
}
