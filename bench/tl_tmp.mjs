import path from 'node:path';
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
  const events = [];
  cdp.on('Tracing.dataCollected', (d) => events.push(...d.value));
  const done = new Promise((r) => cdp.on('Tracing.tracingComplete', r));
  await cdp.send('Tracing.start', {traceConfig: {includedCategories: ['devtools.timeline', 'v8.execute', 'blink.user_timing', 'loading', 'disabled-by-default-devtools.timeline']}, transferMode: 'ReportEvents'});
  await page.goto(`${app.base_url}/${hash}`, {waitUntil: 'commit'});
  const t = await page.evaluate(`new Promise((resolve) => { const check = () => { if (!document.querySelector(${JSON.stringify(sel)})) return requestAnimationFrame(check); const a = performance.now(); requestAnimationFrame(() => requestAnimationFrame(() => resolve([a, performance.now(), performance.timeOrigin]))); }; check(); })`);
  await cdp.send('Tracing.end');
  await done;
  console.log('rows at', Math.round(t[0]));
  // main thread of the renderer: the thread of the most 'RunTask' with EvaluateScript
  const main = events.find((e) => e.name === 'EvaluateScript' || e.name === 'v8.run' || e.name === 'ParseHTML');
  const nav = events.find((e) => e.name === 'navigationStart' || e.name === 'markAsMainFrame') || events.find((e) => e.name === 'ParseHTML');
  const t0 = events.filter((e) => e.name === 'ParseHTML' && e.pid === main.pid).map((e) => e.ts).sort((a, b) => a - b)[0];
  const tasks = events.filter((e) => e.pid === main.pid && e.tid === main.tid && e.ph === 'X');
  const top = tasks.filter((e) => e.name === 'RunTask' || e.name === 'ThreadControllerImpl::RunTask').sort((a, b) => a.ts - b.ts);
  const interesting = ['EvaluateScript', 'v8.compileModule', 'v8.evaluateModule', 'FunctionCall', 'TimerFire', 'FireAnimationFrame', 'ParseHTML', 'ParseAuthorStyleSheet', 'UpdateLayoutTree', 'Layout', 'Paint', 'PrePaint', 'Layerize', 'HitTest', 'v8.compile', 'ResourceReceivedData', 'EventDispatch', 'v8.parseOnBackground', 'XHRLoad', 'ResourceFinish'];
  const sums = new Map();
  for (const task of top) {
    if (task.dur < 8000) continue;
    const inner = tasks.filter((e) => e.ts >= task.ts && e.ts + (e.dur || 0) <= task.ts + task.dur && interesting.includes(e.name));
    const by = new Map();
    for (const e of inner) by.set(e.name, (by.get(e.name) || 0) + e.dur);
    console.log(`task at ${((task.ts - t0) / 1000).toFixed(0)} ms (since ParseHTML) for ${(task.dur / 1000).toFixed(1)} ms:`, [...by.entries()].map(([k, v]) => `${k} ${(v / 1000).toFixed(1)}`).join(', '));
  }
  await browser.close();
} finally { await app.stop?.(); }
