// Kill -9 during stock changes: a loop of withdraws, restocks, table saves, imports and batch
// withdraws (over a second table too) against a running server on a 2,000-row table, the server
// killed with SIGKILL at random moments and started again each time. After every restart the table
// reads, every change the server answered is there, the one in flight when the kill came is there
// whole or not at all, the ledger holds exactly one record per change that is there, and every
// workbook in the data directory opens in a second reader (openpyxl) as well as in ours.
//
// QB_CRASH_KILLS sets the number of kills (default 6; bench/README.md gives the full run).

import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {test} from 'node:test';
import {api, start_app} from './harness.js';

const LABEL = '贴片电阻';
const ROWS = 2000;
const OTHER = '钽电容';
const OTHER_ROWS = 200;
const KILLS = Number(process.env.QB_CRASH_KILLS || 6);

const item = (name, qty) => ({name, brand: '', package: '0603', qty: String(qty), location: '', subcat: LABEL,
  spec: '', datasheet: '', note: ''});

async function table(app, label = LABEL) {
  const answer = await api(app, 'GET', `/api/subcat?name=${encodeURIComponent(label)}`);
  return answer.items;
}

// Every ledger record, through the pages.
async function ledger_count(app) {
  let count = 0;
  let before = '';
  for (;;) {
    const page = await api(app, 'GET', `/api/ledger?limit=500${before ? `&before=${encodeURIComponent(before)}` : ''}`);
    count += page.records.length;
    if (!page.next) return count;
    before = page.next;
  }
}

// Every .xlsx below `dir` read whole by openpyxl; the names of those it cannot read, with the reason.
function unreadable_in_openpyxl(dir) {
  const script = `
import os, sys, openpyxl
bad = []
for root, _, files in os.walk(sys.argv[1]):
    for f in files:
        if not f.endswith('.xlsx'):
            continue
        path = os.path.join(root, f)
        try:
            wb = openpyxl.load_workbook(path, read_only=True)
            for ws in wb.worksheets:
                for _ in ws.iter_rows(values_only=True):
                    pass
            wb.close()
        except Exception as e:
            bad.append(f'{os.path.relpath(path, sys.argv[1])}: {e}')
print('\\n'.join(bad))
`;
  const out = execFileSync('/usr/bin/python3', ['-c', script, dir], {encoding: 'utf8'}).trim();
  return out ? out.split('\n') : [];
}

const quantities = (items) => new Map(items.map((it) => [it.name, Number(it.qty)]));

// A row that a withdraw of up to 3 can neither overdraw nor empty, so every row keeps its place
// (the imported rows hold 1 to 3).
function stocked_row(list) {
  for (;;) {
    const i = Math.floor(Math.random() * list.length);
    if (Number(list[i].qty) > 3) return i;
  }
}

// One random change: what it sends and what it does to the quantities by name.
function next_change(items, other, serial) {
  const kind = ['withdraw', 'addstock', 'save', 'import', 'batch'][serial % 5];
  const pick = kind === 'withdraw' || kind === 'batch' ? stocked_row(items) : Math.floor(Math.random() * items.length);
  const name = items[pick].name;
  const amount = 1 + (serial % 3);
  if (kind === 'batch') {
    // Two tables: a kill between their saves must put the first one back whole.
    const second = stocked_row(other);
    return {url: '/api/withdraw/batch',
      body: {groups: {[LABEL]: [{row: pick, qty: amount}], [OTHER]: [{row: second, qty: amount}]}},
      delta: new Map([[name, -amount], [other[second].name, -amount]])};
  }
  if (kind === 'withdraw' || kind === 'addstock') {
    return {url: `/api/${kind}`, body: {name: LABEL, items: [{row: pick, qty: amount}]},
      delta: new Map([[name, kind === 'withdraw' ? -amount : amount]])};
  }
  if (kind === 'save') {
    const edited = items.map((it, i) => (i === pick ? {...it, qty: String(Number(it.qty) + amount)} : it));
    return {url: '/api/save', body: {name: LABEL, items: edited}, delta: new Map([[name, amount]])};
  }
  const fresh = `IMP-${serial}`;
  return {url: '/api/import_commit', delta: new Map([[fresh, amount]]),
    body: {items: [{name: fresh, brand: '', package: '0805', qty: String(amount), spec: '', cat_key: 'resistor',
      subcat: LABEL, raw: fresh}]}};
}

test('every answered change survives kill -9, a cut-off one is whole or absent', {timeout: 600000}, async () => {
  const app_dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qb-crash-'));
  try {
    let app = await start_app({app_dir});
    const seed = Array.from({length: ROWS}, (_, i) => item(`R-${String(i).padStart(4, '0')}`, 1000));
    await api(app, 'POST', '/api/save', {name: LABEL, items: seed});
    const other_seed = Array.from({length: OTHER_ROWS}, (_, i) =>
      ({...item(`C-${String(i).padStart(3, '0')}`, 1000), subcat: OTHER}));
    await api(app, 'POST', '/api/save', {name: OTHER, items: other_seed});
    const expected = new Map([...quantities(seed), ...quantities(other_seed)]);
    let records = await ledger_count(app);
    let serial = 0;
    let answered = 0;

    for (let kill = 0; kill < KILLS; kill++) {
      let items = await table(app);
      const other = await table(app, OTHER);
      let in_flight = null;
      let running = true;
      const loop = (async () => {
        while (running) {
          const change = next_change(items, other, serial++);
          in_flight = change;
          try {
            const response = await fetch(`${app.base_url}${change.url}`, {method: 'POST',
              headers: {'Content-Type': 'application/json'}, body: JSON.stringify(change.body)});
            const text = await response.text();
            assert.equal(response.status, 200, `${change.url}: ${text}`);
          } catch (err) {
            if (running) throw err;
            return;  // the kill cut the answer off: the change stays in flight
          }
          for (const [name, d] of change.delta) expected.set(name, (expected.get(name) || 0) + d);
          records += 1;
          answered += 1;
          in_flight = null;
          // The next save sends the table as it is now.
          for (const it of [...items, ...other]) {
            if (change.delta.has(it.name)) it.qty = String(Number(it.qty) + change.delta.get(it.name));
          }
          if (change.url === '/api/import_commit') {
            try {
              items = await table(app);
            } catch (err) {
              if (running) throw err;
              return;
            }
          }
        }
      })();
      await new Promise((resolve) => setTimeout(resolve, 300 + Math.random() * 2700));
      running = false;
      await app.kill();
      await loop;

      app = await start_app({app_dir});
      const found = new Map([...quantities(await table(app)), ...quantities(await table(app, OTHER))]);
      // Names whose quantity differs from `q`, rows missing and rows that should not be there.
      const off = (q) => [...new Set([...q.keys(), ...found.keys()])].filter((n) => found.get(n) !== q.get(n));
      let missing = off(expected);
      if (in_flight && missing.length > 0) {
        // The cut-off change landed: then wholly, with its record.
        const landed = new Map(expected);
        for (const [name, d] of in_flight.delta) landed.set(name, (landed.get(name) || 0) + d);
        missing = off(landed);
        assert.deepEqual(missing, [], `kill ${kill}: the cut-off ${in_flight.url} landed in part`);
        for (const [name, qty] of landed) expected.set(name, qty);
        records += 1;
      }
      assert.deepEqual(missing, [], `kill ${kill}: answered changes lost`);
      assert.equal(await ledger_count(app), records, `kill ${kill}: ledger records`);
      assert.deepEqual(unreadable_in_openpyxl(path.join(app_dir, 'data')), [], `kill ${kill}: workbooks openpyxl cannot read`);
    }
    await app.stop();
    console.log(`kills ${KILLS}, changes answered ${answered}, lost 0`);
  } finally {
    fs.rmSync(app_dir, {recursive: true, force: true});
  }
});
