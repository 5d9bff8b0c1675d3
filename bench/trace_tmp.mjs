import path from 'node:path';
import {open_browser, start_app} from '../tests/web/harness.js';
const env = process.env.QB_RESOURCES ? {BINHOLD_RES_DIR: path.resolve(process.env.QB_RESOURCES)} : {};
const app = await start_app({app_dir: '/tmp/qbt/app', env});
const hash = process.argv[2] || '#/categories?sub=' + encodeURIComponent('贴片电容(MLCC)');
const sel = process.argv[3] || '#inv-table tbody tr[data-row] td[data-key="name"]';
try {
  await fetch(`${app.base_url}/api/subcat?name=${encodeURIComponent('贴片电容(MLCC)')}`);
  await fetch(`${app.base_url}/api/dashboard`);
  for (let i = 0; i < 2; i++) {
    const browser = await open_browser();
    const page = await browser.page();
    await page.addInitScript(() => { window.__lt = []; new PerformanceObserver((l) => { for (const e of l.getEntries()) window.__lt.push([Math.round(e.startTime), Math.round(e.duration)]); }).observe({type: 'longtask', buffered: true}); });
    await page.goto(`${app.base_url}/${hash}`, {waitUntil: 'commit'});
    const t = await page.evaluate(`new Promise((resolve) => { const check = () => { if (!document.querySelector(${JSON.stringify(sel)})) return requestAnimationFrame(check); const a = performance.now(); requestAnimationFrame(() => requestAnimationFrame(() => resolve([a, performance.now()]))); }; check(); })`);
    const info = await page.evaluate(() => ({
      nav: (() => { const n = performance.getEntriesByType('navigation')[0]; return {req: n.requestStart, resp: n.responseEnd, dcl: n.domContentLoadedEventEnd, load: n.loadEventEnd}; })(),
      fcp: performance.getEntriesByName('first-contentful-paint')[0]?.startTime,
      res: performance.getEntriesByType('resource').map((e) => [e.name.replace(/^https?:\/\/[^/]+/, ''), Math.round(e.startTime), Math.round(e.responseEnd), e.transferSize]),
      longtasks: window.__lt,
    }));
    console.log('run', i, 'rows at', Math.round(t[0]), 'painted', Math.round(t[1]), JSON.stringify(info.nav), 'fcp', info.fcp);
    console.log('  longtasks', JSON.stringify(info.longtasks));
    for (const r of info.res) console.log('  ', r.join('  '));
    await browser.close();
  }
} finally { await app.stop?.(); }
