// Memory of the running service under a long mixed load: its resident set after 1,000 requests and
// after 10,000 of every kind (page and static files, table reads, statistics, search, ledger and
// undo lists, saves, withdraws, restocks, batch withdraws with their ledger undo, import commits,
// rule parsing of pasted text and of an uploaded file, and refusals: bad JSON, unknown routes,
// over-withdraws). The stock stays the same size (restocks balance withdraws, imports merge into
// one row), so any growth is the service's own.
//
//   QB_BUILD_DIR=build node bench/memory_bench.mjs [total requests, default 10000]
//
// Prints RSS (VmRSS of the server process) after warm-up, after 1,000 and after the total.

import fs from 'node:fs';
import {start_app} from '../tests/web/harness.js';

const TOTAL = Number(process.argv[2] || 10000);
const LABEL = '贴片电阻';
const ROWS = 200;

const rss_kib = (pid) => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);

async function send(app, method, url, body, form) {
  const init = {method};
  if (form) init.body = form;
  else if (body !== undefined) {
    init.headers = {'Content-Type': 'application/json'};
    init.body = typeof body === 'string' ? body : JSON.stringify(body);
  }
  const response = await fetch(`${app.base_url}${url}`, init);
  const bytes = await response.arrayBuffer();
  return {status: response.status, json: () => JSON.parse(Buffer.from(bytes).toString('utf8'))};
}

function expect(answer, status, what) {
  if (answer.status !== status) throw new Error(`${what}: ${answer.status} instead of ${status}`);
  return answer;
}

// The i-th request of the mix; every kind comes round once per cycle.
async function request(app, i, state) {
  const row = i % ROWS;
  const kinds = [
    async () => expect(await send(app, 'GET', '/'), 200, 'page'),
    async () => expect(await send(app, 'GET', '/static/js/api.js'), 200, 'static'),
    async () => expect(await send(app, 'GET', `/api/subcat?name=${encodeURIComponent(LABEL)}`), 200, 'table'),
    async () => expect(await send(app, 'GET', '/api/overview'), 200, 'overview'),
    async () => expect(await send(app, 'GET', '/api/dashboard'), 200, 'dashboard'),
    async () => expect(await send(app, 'GET', `/api/search?q=R-${row}`), 200, 'search'),
    async () => expect(await send(app, 'GET', '/api/ledger?limit=50'), 200, 'ledger'),
    async () => expect(await send(app, 'GET', '/api/undo'), 200, 'undo list'),
    async () => expect(await send(app, 'GET', '/api/lowstock'), 200, 'low stock'),
    async () => expect(await send(app, 'GET', '/api/brands'), 200, 'brands'),
    async () => expect(await send(app, 'POST', '/api/withdraw', {name: LABEL, items: [{row, qty: 1}]}), 200, 'withdraw'),
    async () => expect(await send(app, 'POST', '/api/addstock', {name: LABEL, items: [{row, qty: 1}]}), 200, 'restock'),
    async () => {
      const a = expect(await send(app, 'POST', '/api/withdraw/batch', {groups: {[LABEL]: [{row, qty: 1}]}}), 200, 'batch');
      state.undo_id = a.json().undo_id;
    },
    async () => expect(await send(app, 'POST', '/api/ledger/undo', {undo_id: state.undo_id}), 200, 'ledger undo'),
    async () => {
      const t = expect(await send(app, 'GET', `/api/subcat?name=${encodeURIComponent(LABEL)}`), 200, 'table').json();
      expect(await send(app, 'POST', '/api/save', {name: LABEL, items: t.items, version: t.version}), 200, 'save');
    },
    async () => expect(await send(app, 'POST', '/api/import_commit', {items: [{name: 'MEM-IMPORT', brand: '',
      package: '0805', qty: '1', spec: '', cat_key: 'resistor', subcat: LABEL, raw: 'MEM-IMPORT'}]}), 200, 'import'),
    async () => expect(await send(app, 'POST', '/api/import_parse_rules',
      {text: `贴片电阻 10K 0603 ${row}个\n电容 100nF 0402 x5\nLM358 SOP-8 2`}), 200, 'rules'),
    async () => {
      const form = new FormData();
      form.append('file', new Blob([`型号,数量\nR-${row},3\nLM358,2\n`]), 'parts.csv');
      expect(await send(app, 'POST', '/api/import_parse_rules', undefined, form), 200, 'rules upload');
    },
    async () => expect(await send(app, 'POST', '/api/save', '{"name": '), 400, 'bad JSON'),
    async () => expect(await send(app, 'GET', '/api/no-such-route'), 404, 'unknown route'),
    async () => expect(await send(app, 'POST', '/api/withdraw', {name: LABEL, items: [{row, qty: 1e9}]}), 400, 'shortage'),
  ];
  await kinds[i % kinds.length]();
}

const app = await start_app();
try {
  const items = Array.from({length: ROWS}, (_, i) => ({name: `R-${i}`, brand: 'Yageo', package: '0603',
    qty: '1000', location: 'A1', subcat: LABEL, spec: '1%', datasheet: '', note: ''}));
  expect(await send(app, 'POST', '/api/save', {name: LABEL, items}), 200, 'seed');
  const pid = app.pid;
  const state = {};
  const started = Date.now();
  let i = 0;
  for (; i < 200; i++) await request(app, i, state);
  const warm = rss_kib(pid);
  for (; i < 1000; i++) await request(app, i, state);
  const at_1000 = rss_kib(pid);
  for (; i < TOTAL; i++) await request(app, i, state);
  const at_total = rss_kib(pid);
  const seconds = (Date.now() - started) / 1000;
  const growth = ((at_total - at_1000) / at_1000) * 100;
  console.log(`requests ${TOTAL} in ${seconds.toFixed(0)} s; RSS after 200: ${(warm / 1024).toFixed(1)} MiB, ` +
    `after 1,000: ${(at_1000 / 1024).toFixed(1)} MiB, after ${TOTAL}: ${(at_total / 1024).toFixed(1)} MiB ` +
    `(${growth >= 0 ? '+' : ''}${growth.toFixed(1)} %)`);
  if (growth > 10) process.exitCode = 1;
} finally {
  await app.stop();
}
