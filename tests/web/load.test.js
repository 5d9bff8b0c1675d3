// Many clients at once against one running server: 8 clients each send a run of mixed operations
// (withdraws, batch withdraws with their ledger undo, restocks, whole-table saves, import commits
// and reads) on three subcategories. Every stock change is a quantity delta on one item, so the
// order the server took them in does not matter: after a restart the tables must hold the seed
// quantities plus the deltas of the answered changes, the ledger one record per answered change,
// and no request may have failed except by a refusal the server meant (a stale save, a shortage, an
// undo of a line already undone, an undo of a record older than the newest 500).
//
// Beside it: 100 idle connections must not hold up a normal request, and a body trickled a byte at
// a time is cut off.
//
// QB_LOAD_CLIENTS (default 8) and QB_LOAD_OPS (operations per client, default 40; bench/README.md
// gives the full run of 500).

import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {describe, test} from 'node:test';
import {start_app} from './harness.js';

const CLIENTS = Number(process.env.QB_LOAD_CLIENTS || 8);
const OPS = Number(process.env.QB_LOAD_OPS || 40);
const ROWS = 30;
const START_QTY = 100000;
const TABLES = [
  {label: '贴片电阻', cat_key: 'resistor', prefix: 'R'},
  {label: '贴片电容(MLCC)', cat_key: 'capacitor', prefix: 'C'},
  {label: '贴片电感', cat_key: 'inductor', prefix: 'L'},
];

const item = (label, name, qty) => ({name, brand: '', package: '0603', qty: String(qty), location: '',
  subcat: label, spec: '', datasheet: '', note: ''});

// A small seeded random source, so that a failing run can be repeated (QB_LOAD_SEED).
function random_source(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

async function send(app, method, url, body) {
  const response = await fetch(`${app.base_url}${url}`, {
    method,
    headers: body ? {'Content-Type': 'application/json'} : {},
    body: body ? JSON.stringify(body) : undefined,
  });
  const text = await response.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch {
    // checked by the caller through the status
  }
  return {status: response.status, json, text};
}

const ledger_lines = (app_dir) => {
  const file = path.join(app_dir, 'data', 'ledger.jsonl');
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter((line) => line.trim() !== '');
};

// One client: `ops` operations, each recorded in `book` when answered.
async function client(app, id, ops, rand, book) {
  const pick = (n) => Math.floor(rand() * n);
  const undoable = [];  // undo ids of this client's answered batch withdraws
  const fail = (what, answer) => {
    throw new Error(`client ${id}: ${what} answered ${answer.status}: ${answer.text.slice(0, 300)}`);
  };
  const changed = (table, name, delta) => {
    const key = `${table.label}\u0000${name}`;
    book.delta.set(key, (book.delta.get(key) || 0) + delta);
    book.changes += 1;
  };
  for (let op = 0; op < ops; op++) {
    const table = TABLES[pick(TABLES.length)];
    const row = pick(ROWS);
    const name = `${table.prefix}-${String(row).padStart(3, '0')}`;
    const amount = 1 + pick(5);
    const roll = rand();
    if (roll < 0.12) {
      const a = await send(app, 'POST', '/api/withdraw', {name: table.label, items: [{row, qty: amount}]});
      if (a.status !== 200) fail('withdraw', a);
      changed(table, name, -amount);
    } else if (roll < 0.24) {
      const a = await send(app, 'POST', '/api/withdraw/batch', {groups: {[table.label]: [{row, qty: amount}]}});
      if (a.status !== 200) fail('batch withdraw', a);
      changed(table, name, -amount);
      undoable.push({undo_id: a.json.undo_id, table, name, amount});
    } else if (roll < 0.36) {
      const a = await send(app, 'POST', '/api/addstock', {name: table.label, items: [{row, qty: amount}]});
      if (a.status !== 200) fail('restock', a);
      changed(table, name, amount);
    } else if (roll < 0.46) {
      // A whole-table save based on what this client read: refused with 409 when another change
      // came in between, and then it changed nothing.
      const read = await send(app, 'GET', `/api/subcat?name=${encodeURIComponent(table.label)}`);
      if (read.status !== 200) fail('table read', read);
      const items = read.json.items;
      const at = items.findIndex((it) => it.name === name);
      assert.ok(at >= 0, `client ${id}: ${name} missing from ${table.label}`);
      items[at] = {...items[at], qty: String(Number(items[at].qty) + amount)};
      const a = await send(app, 'POST', '/api/save', {name: table.label, items, version: read.json.version});
      if (a.status === 409) {
        book.refused.stale += 1;
      } else if (a.status === 200) {
        changed(table, name, amount);
      } else {
        fail('save', a);
      }
    } else if (roll < 0.56) {
      // An import of one of this client's own items: the first adds a row at the end of the table
      // (so row positions stay), the later ones merge into it.
      const own = `${table.prefix}-IMP-${id}-${pick(3)}`;
      const a = await send(app, 'POST', '/api/import_commit', {items: [{name: own, brand: '', package: '0805',
        qty: String(amount), spec: '', cat_key: table.cat_key, subcat: table.label, raw: own}]});
      if (a.status !== 200) fail('import commit', a);
      changed(table, own, amount);
    } else if (roll < 0.64) {
      if (undoable.length === 0) continue;
      const u = undoable.splice(pick(undoable.length), 1)[0];
      const a = await send(app, 'POST', '/api/ledger/undo', {undo_id: u.undo_id});
      // The ledger undo looks for its record among the newest 500 only; an older one is refused
      // with 404 and nothing changes.
      if (a.status === 404 && ledger_lines(app.app_dir).length > 500) {
        book.refused.too_old += 1;
        continue;
      }
      if (a.status !== 200) fail('ledger undo', a);
      changed(u.table, u.name, u.amount);
      // Once undone, the same lines cannot be undone again.
      const again = await send(app, 'POST', '/api/ledger/undo', {undo_id: u.undo_id});
      if (again.status !== 400 && again.status !== 404) fail('second ledger undo', again);
      book.refused.undone += 1;
    } else if (roll < 0.68) {
      const a = await send(app, 'POST', '/api/withdraw', {name: table.label, items: [{row, qty: 1e9}]});
      if (a.status !== 400) fail('withdraw beyond the stock', a);
      book.refused.shortage += 1;
    } else {
      const reads = [
        `/api/subcat?name=${encodeURIComponent(table.label)}`,
        '/api/overview',
        '/api/dashboard',
        '/api/lowstock',
        '/api/ledger?limit=50',
        '/api/undo',
        `/api/search?q=${encodeURIComponent(name)}`,
        '/api/category/resistor',
      ];
      const url = reads[pick(reads.length)];
      const a = await send(app, 'GET', url);
      if (a.status !== 200) fail(`GET ${url}`, a);
      book.reads += 1;
    }
  }
}

describe('load', () => {
  test(`${CLIENTS} clients × ${OPS} mixed operations lose nothing`, {timeout: 1800000}, async () => {
    const app_dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qb-load-'));
    let app = await start_app({app_dir});
    try {
      for (const t of TABLES) {
        const seed = Array.from({length: ROWS}, (_, i) => item(t.label, `${t.prefix}-${String(i).padStart(3, '0')}`,
          START_QTY));
        const a = await send(app, 'POST', '/api/save', {name: t.label, items: seed});
        assert.equal(a.status, 200, a.text);
      }
      const seed_records = ledger_lines(app_dir).length;
      const book = {delta: new Map(), changes: 0, reads: 0, refused: {stale: 0, shortage: 0, undone: 0, too_old: 0}};
      const seed = Number(process.env.QB_LOAD_SEED || Date.now() % 1000000);
      const started = Date.now();
      await Promise.all(Array.from({length: CLIENTS}, (_, id) => client(app, id, OPS, random_source(seed + id), book)));
      const seconds = (Date.now() - started) / 1000;

      // Read back from a fresh process: nothing cached, only what the files hold.
      await app.stop();
      app = await start_app({app_dir});
      const lost = [];
      for (const t of TABLES) {
        const a = await send(app, 'GET', `/api/subcat?name=${encodeURIComponent(t.label)}`);
        assert.equal(a.status, 200, a.text);
        const found = new Map(a.json.items.map((it) => [it.name, Number(it.qty)]));
        const expected = new Map();
        for (let i = 0; i < ROWS; i++) expected.set(`${t.prefix}-${String(i).padStart(3, '0')}`, START_QTY);
        for (const [key, d] of book.delta) {
          const [label, name] = key.split('\u0000');
          if (label === t.label) expected.set(name, (expected.get(name) || 0) + d);
        }
        for (const name of new Set([...expected.keys(), ...found.keys()])) {
          if (found.get(name) !== expected.get(name)) {
            lost.push(`${t.label} ${name}: ${found.get(name)} instead of ${expected.get(name)}`);
          }
        }
      }
      assert.deepEqual(lost, [], `seed ${seed}: quantities off`);
      const records = ledger_lines(app_dir);
      for (const line of records) JSON.parse(line);
      assert.equal(records.length - seed_records, book.changes, `seed ${seed}: one ledger record per change`);
      console.log(`load: ${CLIENTS}×${OPS} in ${seconds.toFixed(1)} s (seed ${seed}): ${book.changes} changes, ` +
        `${book.reads} reads, refused as meant ${JSON.stringify(book.refused)}, lost 0`);
    } finally {
      await app.stop();
      fs.rmSync(app_dir, {recursive: true, force: true});
    }
  });

  test('idle connections do not hold up a request; a trickled body is cut off', {timeout: 120000}, async () => {
    const app = await start_app();
    const sockets = [];
    try {
      const port = Number(new URL(app.base_url).port);
      const connect = () => new Promise((resolve, reject) => {
        const s = net.connect(port, '127.0.0.1', () => resolve(s));
        s.on('error', reject);
      });
      for (let i = 0; i < 100; i++) sockets.push(await connect());

      // A body of 2,000 bytes, one byte every 50 ms: 100 s at that rate.
      const body = JSON.stringify({name: '贴片电阻', items: [item('贴片电阻', 'SLOW', 1)], pad: 'x'.repeat(2000)});
      const slow = await connect();
      sockets.push(slow);
      const cut = new Promise((resolve) => slow.on('close', () => resolve(Date.now())));
      const answered = [];
      slow.on('data', (chunk) => answered.push(String(chunk)));
      const trickle_start = Date.now();
      slow.write(`POST /api/save HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Type: application/json\r\n` +
        `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n`);
      let sent = 0;
      const timer = setInterval(() => {
        if (sent < body.length && !slow.destroyed) slow.write(body[sent++]);
      }, 50);

      // Normal requests meanwhile, one at a time: the slowest of the middle ones within 100 ms.
      const times = [];
      for (let i = 0; i < 9; i++) {
        const t0 = performance.now();
        const r = await fetch(`${app.base_url}/api/subcats_all?key=resistor`);
        assert.equal(r.status, 200);
        await r.text();
        times.push(performance.now() - t0);
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      times.sort((a, b) => a - b);
      assert.ok(times[4] < 100, `median answer with 100 idle connections: ${times[4].toFixed(1)} ms`);

      const closed_at = await Promise.race([cut, new Promise((resolve) => setTimeout(() => resolve(null), 60000))]);
      clearInterval(timer);
      assert.ok(closed_at, 'the trickled body was not cut off within 60 s');
      assert.ok(sent < body.length, 'the whole body arrived before the cut');
      assert.ok(!answered.join('').startsWith('HTTP/1.1 200'), 'the trickled save was answered as done');
      const table = await fetch(`${app.base_url}/api/subcat?name=${encodeURIComponent('贴片电阻')}`);
      assert.deepEqual((await table.json()).items, [], 'the trickled save changed the table');
      console.log(`idle: median ${times[4].toFixed(1)} ms, worst ${times[8].toFixed(1)} ms; ` +
        `trickle cut after ${((closed_at - trickle_start) / 1000).toFixed(1)} s, ${sent} of ${body.length} bytes`);
    } finally {
      for (const s of sockets) s.destroy();
      await app.stop();
    }
  });
});
