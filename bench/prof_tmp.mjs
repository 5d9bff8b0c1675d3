import path from 'node:path';
import fs from 'node:fs';
import {open_browser, start_app} from '../tests/web/harness.js';
const env = process.env.QB_RESOURCES ? {BINHOLD_RES_DIR: path.resolve(process.env.QB_RESOURCES)} : {};
const app = await start_app({app_dir: '/tmp/qbt/app', env});
const hash = process.argv[2] || '#/categories?sub=' + encodeURIComponent('贴片电容(MLCC)');
const sel = process.argv[3] || '#inv-table tbody tr[data-row] td[data-key="name"]';
try {
  await fetch(`${app.base_url}/api/subcat?name=${encodeURIComponent('贴片电容(MLCC)')}`);
  const browser = await open_browser();
  const page = await browser.page();
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', {interval: 200});
  await cdp.send('Profiler.start');
  await page.goto(`${app.base_url}/${hash}`, {waitUntil: 'commit'});
  const t = await page.evaluate(`new Promise((resolve) => { const check = () => { if (!document.querySelector(${JSON.stringify(sel)})) return requestAnimationFrame(check); const a = performance.now(); requestAnimationFrame(() => requestAnimationFrame(() => resolve([a, performance.now()]))); }; check(); })`);
  const {profile} = await cdp.send('Profiler.stop');
  console.log('rows at', t);
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const self = new Map();
  const dt = profile.timeDeltas;
  profile.samples.forEach((id, i) => { const n = byId.get(id); const f = n.callFrame; const k = `${f.functionName || '(anon)'} ${f.url.replace(/^.*\/static\//, '')}:${f.lineNumber}`; self.set(k, (self.get(k) || 0) + (dt[i] || 0)); });
  const parent = new Map(); for (const n of profile.nodes) for (const c of (n.children || [])) parent.set(c, n.id);
  let tt = profile.startTime; const buckets = new Map();
  const nav0 = await page.evaluate(() => performance.timeOrigin);
  profile.samples.forEach((id, i) => { tt += dt[i]; let n = byId.get(id); const leaf = n.callFrame.functionName || '(anon)'; let ours = '';
    for (let p = n; p; p = byId.get(parent.get(p.id))) { if (p.callFrame.url.includes('/static/')) { ours = p.callFrame.functionName + ':' + p.callFrame.lineNumber + ' ' + p.callFrame.url.replace(/^.*\/js\//, ''); break; } }
    const b = Math.floor((tt / 1000 - nav0 + (performance.timeOrigin)) / 50); });
  const top = [...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, 30);
  for (const [k, v] of top) console.log((v / 1000).toFixed(1).padStart(8), 'ms', k);
  await browser.close();
} finally { await app.stop?.(); }
