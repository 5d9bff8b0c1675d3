// The pages with long tables as a user meets them in Chromium (1200 × 780, the harness's flags), on
// the generated 50,000-item data set (bench/gen_data):
//   - the 2,100-row table 贴片电容(MLCC) opened in a cold browser (a fresh profile, nothing cached),
//     and opened again from the home page;
//   - a 10,000-row table (贴片电阻, filled with generated rows on the first run) opened from the home
//     page and in a cold browser, then scrolled to its end a frame's step at a time;
//   - the home page's first paint, and its figures shown, in a cold browser;
//   - the import review of a 1,700-line paste (rules parse): from the click on 解析文本 until its
//     first rows are painted, and its page scrolled to the end a frame's step at a time.
// "Opened" is the time from the start of the navigation (or of the click's hash change) until the
// first rows are in the document and two animation frames have passed, so that they are painted.
// Every figure is the median (and the worst) of RUNS runs. The service is warmed first (one read
// of every page's answers), since the figures are the page's, not the first read of 545 workbooks.
//
//   build-bench/gen_data /tmp/qb-bench/data          # once: the app directory's data folder
//   QB_BUILD_DIR=build node bench/page_bench.mjs /tmp/qb-bench [RUNS=5]
//
// QB_RESOURCES=/other/checkout/resources measures another version of the page against the same
// service and data; QB_PAGE_PARTS=cold,table,review (the default: all three) measures only some:
// the cold openings, the openings from the home page with the scroll, the import review.

import fs from 'node:fs';
import path from 'node:path';
import {open_browser, start_app} from '../tests/web/harness.js';

const APP_DIR = process.argv[2];
const RUNS = Number(process.argv[3] || 5);
const MLCC = '贴片电容(MLCC)';
const BIG = '贴片电阻';
const BIG_ROWS = 10000;

if (!APP_DIR || !fs.existsSync(path.join(APP_DIR, 'data'))) {
  console.error('usage: node bench/page_bench.mjs APP_DIR [RUNS]  (APP_DIR/data made by gen_data)');
  process.exit(2);
}

const table_hash = (label) => `#/categories?sub=${encodeURIComponent(label)}`;

async function json(app, method, route, body) {
  const response = await fetch(`${app.base_url}${route}`, {method,
    headers: body ? {'Content-Type': 'application/json'} : {}, body: body ? JSON.stringify(body) : undefined});
  if (!response.ok) throw new Error(`${method} ${route}: ${response.status} ${await response.text()}`);
  return response.json();
}

// The big table: generated rows of the data set's own tables, renamed so none merge.
async function ensure_big_table(app) {
  const current = await json(app, 'GET', `/api/subcat?name=${encodeURIComponent(BIG)}`);
  if (current.items.length === BIG_ROWS) return;
  const source = (await json(app, 'GET', `/api/subcat?name=${encodeURIComponent(MLCC)}`)).items;
  const items = Array.from({length: BIG_ROWS}, (_, i) => ({...source[i % source.length],
    name: `RC0603FR-07${i}L`, subcat: BIG}));
  await json(app, 'POST', '/api/save', {name: BIG, items});
}

// In the page: resolves with performance.now() once `selector` exists and two frames have passed.
const PAINTED = `(selector) => new Promise((resolve) => {
  const check = () => {
    if (!document.querySelector(selector)) return requestAnimationFrame(check);
    requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now())));
  };
  check();
})`;

async function painted(page, selector) {
  return page.evaluate(`(${PAINTED})(${JSON.stringify(selector)})`);
}

// How long the service took to answer the page's last request whose address holds `part`: the
// part of an opening that is the service's, not the page's.
async function answer_time(page, part) {
  return page.evaluate((p) => {
    const entry = performance.getEntriesByType('resource').filter((e) => e.name.includes(p)).at(-1);
    return entry ? entry.responseEnd - entry.startTime : NaN;
  }, part);
}

// Time from a hash change (a click on a link inside the app) until the selector is painted.
async function hash_open(page, hash, selector) {
  return page.evaluate(`(async () => {
    const start = performance.now();
    location.hash = ${JSON.stringify(hash)};
    return (await (${PAINTED})(${JSON.stringify(selector)})) - start;
  })()`);
}

const ROWS_SHOWN = '#inv-table tbody tr[data-row] td[data-key="name"]';

async function cold(app, hash, selector, extra) {
  const browser = await open_browser();
  try {
    const page = await browser.page();
    await page.goto(`${app.base_url}/${hash}`, {waitUntil: 'commit'});
    const result = {open: await painted(page, selector)};
    result.service = await answer_time(page, selector === ROWS_SHOWN ? '/api/subcat' : '/api/dashboard');
    if (extra) Object.assign(result, await extra(page));
    if (page.errors.length) throw new Error(`page errors: ${page.errors.join('; ')}`);
    return result;
  } finally {
    await browser.close();
  }
}

// Scrolls the table's frame to its end, STEP_PX per animation frame (a fast flick of the wheel), and
// answers the gaps between frames: a frame whose work took longer than 16.7 ms shows as a gap of
// two frames or more.
const STEP_PX = 400;

async function scroll_to_end(page) {
  return page.evaluate((step_px) => new Promise((resolve) => {
    const wrap = document.querySelector('.inv-table-wrap');
    const gaps = [];
    let last = 0;
    const step = (now) => {
      if (last) gaps.push(now - last);
      last = now;
      const end = wrap.scrollHeight - wrap.clientHeight;
      if (wrap.scrollTop >= end - 1) {
        const shown = document.querySelector('#inv-table tbody tr:last-child')?.dataset.row;
        resolve({gaps, last_row: shown, built: document.querySelectorAll('#inv-table tbody tr').length});
        return;
      }
      wrap.scrollTop = Math.min(end, wrap.scrollTop + step_px);
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  }), STEP_PX);
}

// 1,700 lines of a hand-kept list: counts, packages, values and a maker, each line its own item.
const PACKAGES = ['0603', '0805', '0402', 'SOT-23', 'SOIC-8'];
const REVIEW_LINES = Array.from({length: 1700}, (_, i) =>
  `${(i % 50) + 1} ${PACKAGES[i % 5]} ${i % 7 === 0 ? 'STM32F103C8T6' : `${(i % 97) + 1}k 1%`} 厚声 电阻 批次${i}`);

async function review_open(page) {
  // from another page, so that the import page starts afresh (a hash already shown is no navigation)
  await hash_open(page, '#/home', '.inv-stat');
  await hash_open(page, '#/import', '#imp-text');
  await page.locator('#imp-text').fill(REVIEW_LINES.join('\n'));
  const opened = await page.evaluate(`(async () => {
    const start = performance.now();
    document.querySelector('#imp-parse-text').click();
    return (await (${PAINTED})('tbody.imp-item')) - start;
  })()`);
  // (a page from before the review kept its items as data has every row built)
  const items = await page.locator('#imp-review').evaluate((card) =>
    card.qb_review?.count() ?? card.querySelectorAll('tbody.imp-item').length);
  if (items !== REVIEW_LINES.length) throw new Error(`the review holds ${items} items`);
  const gaps = await page.evaluate(() => new Promise((resolve) => {
    const list = [];
    let last = 0;
    const step = (now) => {
      if (last) list.push(now - last);
      last = now;
      const end = document.documentElement.scrollHeight - innerHeight;
      if (scrollY >= end - 1) return resolve(list);
      scrollTo(0, Math.min(end, scrollY + 400));
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  }));
  return {opened, service: await answer_time(page, '/api/import_parse_rules'), gaps};
}

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
const worst = (list) => Math.max(...list);
const ms = (v) => `${Math.round(v)} ms`;
const line = (what, list, target) => list.length &&
  console.log(`${what.padEnd(48)} median ${ms(median(list)).padStart(8)}   worst ${ms(worst(list)).padStart(8)}   (target ${target})`);

const PARTS = new Set((process.env.QB_PAGE_PARTS || 'cold,table,review').split(','));
const env = process.env.QB_RESOURCES ? {BINHOLD_RES_DIR: path.resolve(process.env.QB_RESOURCES)} : {};
const app = await start_app({app_dir: path.resolve(APP_DIR), env});
try {
  await ensure_big_table(app);
  const mlcc_rows = (await json(app, 'GET', `/api/subcat?name=${encodeURIComponent(MLCC)}`)).items.length;
  for (const route of ['/api/dashboard', '/api/overview', '/api/lowstock', `/api/subcat?name=${encodeURIComponent(MLCC)}`]) {
    await json(app, 'GET', route);
  }
  console.log(`data: ${APP_DIR}; ${MLCC}: ${mlcc_rows} rows; ${BIG}: ${BIG_ROWS} rows; ${RUNS} runs each`);

  const figures = {cold_mlcc: [], back_mlcc: [], back_big: [], cold_big: [], home_fcp: [], home_figures: [],
    frame_max: [], frames_over: [], service_mlcc: [], service_big: [], service_home: [],
    review: [], service_review: [], review_frame_max: [], review_frames_over: []};
  for (let run = 0; PARTS.has('cold') && run < RUNS; run += 1) {
    const mlcc = await cold(app, table_hash(MLCC), ROWS_SHOWN);
    figures.cold_mlcc.push(mlcc.open);
    figures.service_mlcc.push(mlcc.service);
    const big = await cold(app, table_hash(BIG), ROWS_SHOWN);
    figures.cold_big.push(big.open);
    figures.service_big.push(big.service);
    const home = await cold(app, '#/home', '.inv-stat', async (page) => ({fcp: await page.evaluate(() =>
      performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? NaN)}));
    figures.home_figures.push(home.open);
    figures.home_fcp.push(home.fcp);
    figures.service_home.push(home.service);
  }

  const browser = await open_browser();
  try {
    const page = await browser.page();
    await page.goto(`${app.base_url}/#/home`);
    await painted(page, '.inv-stat');
    for (let run = 0; PARTS.has('table') && run < RUNS; run += 1) {
      figures.back_mlcc.push(await hash_open(page, table_hash(MLCC), ROWS_SHOWN));
      await hash_open(page, '#/home', '.inv-stat');
      figures.back_big.push(await hash_open(page, table_hash(BIG), ROWS_SHOWN));
      const scrolled = await scroll_to_end(page);
      if (scrolled.last_row !== String(BIG_ROWS - 1)) throw new Error(`scrolled to row ${scrolled.last_row}`);
      figures.frame_max.push(worst(scrolled.gaps));
      figures.frames_over.push(scrolled.gaps.filter((g) => g > 16.7 * 1.5).length);
      if (run === 0) {
        console.log(`scroll of ${BIG}: ${scrolled.gaps.length} frames to the end, ${scrolled.built} rows built at the end`);
      }
      await hash_open(page, '#/home', '.inv-stat');
    }
    for (let run = 0; PARTS.has('review') && run < RUNS; run += 1) {
      const review = await review_open(page);
      figures.review.push(review.opened);
      figures.service_review.push(review.service);
      figures.review_frame_max.push(worst(review.gaps));
      figures.review_frames_over.push(review.gaps.filter((g) => g > 16.7 * 1.5).length);
    }
    if (page.errors.length) throw new Error(`page errors: ${page.errors.join('; ')}`);
  } finally {
    await browser.close();
  }

  line(`${MLCC} (${mlcc_rows} rows), cold browser`, figures.cold_mlcc, '≤ 500 ms');
  line(`${MLCC}, back from the home page`, figures.back_mlcc, '≤ 200 ms');
  line(`${BIG} (${BIG_ROWS} rows), from the home page`, figures.back_big, '≤ 700 ms');
  line(`${BIG} (${BIG_ROWS} rows), cold browser`, figures.cold_big, '—');
  line(`service's answer to /api/subcat, ${MLCC}`, figures.service_mlcc, '—');
  line(`service's answer to /api/subcat, ${BIG}`, figures.service_big, '—');
  line('home, first contentful paint, cold browser', figures.home_fcp, '≤ 500 ms');
  line("service's answer to /api/dashboard", figures.service_home, '—');
  line('home, figures shown, cold browser', figures.home_figures, '—');
  line(`${BIG} scrolled to its end: longest frame`, figures.frame_max, '16.7 ms a frame');
  if (figures.frames_over.length) console.log(`${BIG} scrolled to its end: frames longer than 25 ms per run: ${figures.frames_over.join(', ')}`);
  line(`import review of ${REVIEW_LINES.length} lines, shown`, figures.review, '—');
  line("service's answer to the parse", figures.service_review, '—');
  line('import review scrolled to its end: longest frame', figures.review_frame_max, '16.7 ms a frame');
  if (figures.review_frames_over.length) console.log(`import review scrolled to its end: frames longer than 25 ms per run: ${figures.review_frames_over.join(', ')}`);
} finally {
  await app.stop();
}
