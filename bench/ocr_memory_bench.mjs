// Memory of the running service under a burst of large photos: three concurrent
// /api/ocr/batch requests of 8 photos of 7,680 × 7,680 pixels (59 megapixels) each, with
// workers=8. Reports the resident set before, its peak while the batches run (VmHWM), and the
// resident set 3 s after the last batch answered.
//
//   QB_BUILD_DIR=build-bench node bench/ocr_memory_bench.mjs [side in pixels, default 7680]
//
// Needs ImageMagick's `convert` to draw the photos (a label's worth of text on white).

import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {start_app} from '../tests/web/harness.js';

const SIDE = Number(process.argv[2] || 7680);
const BATCHES = 3;
const PER_BATCH = 8;

const status_kib = (pid, key) =>
  Number(new RegExp(`${key}:\\s+(\\d+)`).exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
const mib = (kib) => (kib / 1024).toFixed(1);

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'qb-ocr-mem-'));
const photo = path.join(scratch, 'label.png');
execFileSync('convert', ['-size', `${SIDE}x${SIDE}`, 'xc:white', '-fill', 'black', '-pointsize',
  String(Math.round(SIDE / 30)), '-annotate', `+${SIDE / 10}+${SIDE / 5}`,
  'GRM155R71C104KA88D\n100nF 16V 0402\nQTY: 10000', '-depth', '8', '-type', 'Grayscale', photo]);
const bytes = fs.readFileSync(photo);

const app = await start_app();
try {
  const pid = app.pid;
  const before = status_kib(pid, 'VmRSS');
  const started = Date.now();
  const batch = async () => {
    const form = new FormData();
    for (let i = 0; i < PER_BATCH; ++i) {
      form.append('files', new Blob([bytes], {type: 'image/png'}), `label-${i}.png`);
    }
    form.append('workers', '8');
    const response = await fetch(`${app.base_url}/api/ocr/batch`, {method: 'POST', body: form});
    await response.arrayBuffer();
    return response.status;
  };
  const statuses = await Promise.all(Array.from({length: BATCHES}, batch));
  const seconds = (Date.now() - started) / 1000;
  const peak = status_kib(pid, 'VmHWM');
  await new Promise((resolve) => setTimeout(resolve, 3000));
  const after = status_kib(pid, 'VmRSS');
  console.log(`${BATCHES} × ${PER_BATCH} photos of ${SIDE}×${SIDE} (${(SIDE * SIDE / 1e6).toFixed(0)} MP),` +
    ` answers ${statuses.join(' ')}, ${seconds.toFixed(1)} s`);
  console.log(`RSS before ${mib(before)} MiB, peak ${mib(peak)} MiB, 3 s after ${mib(after)} MiB`);
} finally {
  await app.stop();
  fs.rmSync(scratch, {recursive: true, force: true});
}
