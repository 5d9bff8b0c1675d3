import path from 'node:path';
import {open_browser, start_app} from '../tests/web/harness.js';
const env = process.env.QB_RESOURCES ? {BINHOLD_RES_DIR: path.resolve(process.env.QB_RESOURCES)} : {};
const app = await start_app({app_dir: '/tmp/qbt/app', env});
const PACKAGES = ['0603', '0805', '0402', 'SOT-23', 'SOIC-8'];
const LINES = Array.from({length: 1700}, (_, i) =>
  `${(i % 50) + 1} ${PACKAGES[i % 5]} ${i % 7 === 0 ? 'STM32F103C8T6' : `${(i % 97) + 1}k 1%`} 厚声 电阻 批次${i}`);
try {
  const browser = await open_browser();
  const page = await browser.page();
  await page.goto(`${app.base_url}/#/import`);
  await page.waitForSelector('#imp-text');
  await page.locator('#imp-text').fill(LINES.join('\n'));
  await page.click('#imp-parse-text');
  await page.waitForSelector('tbody.imp-item');
  await page.waitForTimeout(1500);
  const cdp = await page.context().newCDPSession(page);
  const events = [];
  cdp.on('Tracing.dataCollected', (d) => events.push(...d.value));
  const done = new Promise((r) => cdp.on('Tracing.tracingComplete', r));
  await cdp.send('Tracing.start', {traceConfig: {includedCategories: ['devtools.timeline', 'v8.execute', 'disabled-by-default-devtools.timeline']}, transferMode: 'ReportEvents'});
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', {interval: 200});
  await cdp.send('Profiler.start');
  const gaps = await page.evaluate(() => new Promise((resolve) => {
    const list = []; let last = 0; let n = 0;
    const step = (now) => { if (last) list.push(now - last); last = now;
      const end = document.documentElement.scrollHeight - innerHeight;
      if (scrollY >= end - 1 || ++n > 80) return resolve(list);
      scrollTo(0, Math.min(end, scrollY + 400)); requestAnimationFrame(step); };
    requestAnimationFrame(step); }));
  const {profile} = await cdp.send('Profiler.stop');
  await cdp.send('Tracing.end'); await done;
  console.log('frames', gaps.length, 'over 25:', gaps.filter((g) => g > 25).length, 'max', Math.max(...gaps).toFixed(0), 'mean', (gaps.reduce((a, b) => a + b, 0) / gaps.length).toFixed(1));
  const main = events.find((e) => e.name === 'FireAnimationFrame');
  const by = new Map();
  for (const e of events) if (e.ph === 'X' && e.pid === main.pid && e.tid === main.tid) by.set(e.name, (by.get(e.name) || 0) + e.dur);
  console.log([...by.entries()].sort((a, b) => b[1] - a[1]).slice(0, 14).map(([k, v]) => `${k} ${(v / 1000).toFixed(0)}`).join(' | '));
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const self = new Map();
  profile.samples.forEach((id, i) => { const f = byId.get(id).callFrame; const k = `${f.functionName || '(anon)'} ${f.url.replace(/^.*\/static\//, '')}:${f.lineNumber}`; self.set(k, (self.get(k) || 0) + (profile.timeDeltas[i] || 0)); });
  for (const [k, v] of [...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, 16)) console.log((v / 1000).toFixed(1).padStart(8), 'ms', k);
  await browser.close();
} finally { await app.stop?.(); }
