// Camera capture from the photo page against the real server: the cameras are image sequences
// (QUILLBIN_CAMERA_SOURCES) of a generated bag label and of a dark frame, the preview window opens
// on a private Xvfb, and xdotool presses its keys. The photos come back as recognised cards, the
// dark one with the lighting warning.

import assert from 'node:assert/strict';
import {execFileSync, spawn} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {describe, test} from 'node:test';
import {REPO, screenshot, shared_app} from './harness.js';

const FRAMES = 400;

// A private X server on a display number of its own choosing.
async function start_xvfb() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'],
    {stdio: ['ignore', 'ignore', 'ignore', 'pipe']});
  const display = await new Promise((resolve, reject) => {
    let text = '';
    child.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    child.on('exit', () => reject(new Error('Xvfb ended')));
  });
  return {display, stop: () => child.kill()};
}

// An image-sequence camera: the same picture FRAMES times (links, not copies).
function sequence(dir, name, picture) {
  const folder = path.join(dir, name);
  fs.mkdirSync(folder);
  for (let i = 0; i < FRAMES; i++) {
    fs.symlinkSync(picture, path.join(folder, `f${String(i).padStart(3, '0')}.jpg`));
  }
  return path.join(folder, 'f%03d.jpg');
}

function xdotool(display, ...args) {
  return execFileSync('xdotool', args, {env: {...process.env, DISPLAY: display}, timeout: 30000,
    stdio: ['ignore', 'pipe', 'ignore']}).toString().trim();
}

async function press(display, keys) {
  const win = xdotool(display, 'search', '--sync', '--onlyvisible', '--name', 'Binhold-Camera').split('\n')[0];
  await new Promise((r) => setTimeout(r, 800));
  for (const key of keys) {
    xdotool(display, 'key', '--window', win, key);
    await new Promise((r) => setTimeout(r, 300));
  }
}

describe('camera capture on the photo page', () => {
  let x;
  let app;
  let page;
  let dir;

  shared_app((s) => ({app, page} = s), {
    start: async () => {
      dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qb-camera-web-'));
      const dark = path.join(dir, 'dark.jpg');
      execFileSync('convert', ['-size', '640x480', 'xc:rgb(30,30,30)', dark]);
      const label = sequence(dir, 'label', path.join(REPO, 'tests', 'fixtures', 'labels', 'r1.jpg'));
      const night = sequence(dir, 'dark', dark);
      x = await start_xvfb();
      // Every other index is left empty, so a camera of the machine itself plays no part.
      const sources = [`0=${label}`, `2=${night}`, ...[1, 3, 4, 5, 6, 7, 8].map((i) => `${i}=`)].join(';');
      return {env: {DISPLAY: x.display, QUILLBIN_CAMERA_SOURCES: sources}};
    },
    teardown: () => {
      x?.stop();
      if (dir) fs.rmSync(dir, {recursive: true, force: true});
    },
  });

  test('photos taken in the native window join the page as recognised cards', async () => {
    await page.goto(`${app.base_url}/#/photo`);
    const select = page.locator('#ph-camera');
    await page.waitForFunction(() => document.querySelector('#ph-camera')?.options.length === 9, null, {timeout: 30000});
    const options = await select.locator('option').allTextContents();
    assert.equal(options[0], '摄像头 0（可用）');
    assert.equal(options[1], '摄像头 1（未检测到）');
    assert.equal(options[2], '摄像头 2（可用）');
    assert.equal(await select.inputValue(), '0');
    assert.equal(await page.locator('#ph-camera-status').textContent(), '检测到 2 个摄像头');

    await page.locator('#ph-capture').click();
    const keys = page.locator('#ph-camera-keys');
    await keys.waitFor({state: 'visible'});
    assert.match(await keys.textContent(), /空格.*退格.*回车.*Esc/);
    assert.equal(await page.locator('#ph-capture').isDisabled(), true);
    await screenshot(page, 'photo-camera-open');
    await press(x.display, ['space', 'space', 'Return']);

    await page.waitForFunction(() => document.querySelectorAll('.ph-photo[data-state="done"]').length === 2, null,
      {timeout: 120000});
    await keys.waitFor({state: 'hidden'});
    assert.equal(await page.locator('#ph-camera-status').textContent(), '已拍摄并识别 2 张照片');
    assert.equal(await page.locator('#ph-camera-warn').isHidden(), true);
    const lines = await page.locator('.ph-lines').evaluateAll((all) => all.map((t) => t.value));
    for (const text of lines) assert.match(text, /QTY: ?5000 ?PCS/);
    // Each camera photo shows its picture, not a placeholder: the decoded preview has a size.
    const previews = await page.locator('.ph-thumb img').evaluateAll((imgs) =>
      imgs.map((img) => [img.complete && img.naturalWidth > 0, Math.max(img.naturalWidth, img.naturalHeight)]));
    assert.equal(previews.length, 2);
    for (const [shown, side] of previews) assert.ok(shown && side > 0 && side <= 240, `preview ${side}`);
    assert.equal(await page.locator('.ph-no-preview').count(), 0);
    assert.match(await page.locator('#ph-summary').textContent(), /共 2 张，已识别 2 张/);
    assert.equal(await page.locator('#ph-parse').isDisabled(), false);
    await screenshot(page, 'photo-camera-recognised');

    // A dark camera: the warning stays on the page after the run.
    await select.selectOption('2');
    await page.locator('#ph-capture').click();
    await keys.waitFor({state: 'visible'});
    await press(x.display, ['space', 'Return']);
    const warn = page.locator('#ph-camera-warn');
    await warn.waitFor({state: 'visible', timeout: 120000});
    assert.equal(await warn.textContent(), '有 1 张照片环境过暗，识别可能不准，建议开灯补拍');
    assert.equal(await page.locator('.ph-photo').count(), 3);
    await screenshot(page, 'photo-camera-dark');

    // Nothing of either run is left in the cache folder.
    const cache = path.join(app.app_dir, 'data', 'cache');
    assert.deepEqual(fs.existsSync(cache) ? fs.readdirSync(cache) : [], []);
    assert.deepEqual(page.errors.map(String), []);
  });
});
