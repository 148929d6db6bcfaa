// update_handoff_to_new_version_ms: from «Обновить сейчас» (the release offered on
// loopback) to the new version's start-up receipt, median of 5; beside it the plain
// start of the same executable to its receipt, measured the same way.
//   QM_BUILD_DIR=build DISPLAY=:N node tests/e2e/relay/handoff-bench.mjs
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

import { sleep } from '../harness.mjs';
import { InstalledApp, nextExecutable, UpdateServer } from './relay-support.mjs';

const RUNS = Number(process.env.QM_BENCH_RUNS || 5);
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

async function waitForFile(path, limitMs = 120000) {
  const deadline = Date.now() + limitMs;
  while (!existsSync(path)) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${path}`);
    await sleep(2);
  }
  return Date.now();
}

const server = await UpdateServer.start();
await server.offer(nextExecutable);
const handoff = [];
const download = [];
const plain = [];
try {
  for (let run = 0; run <= RUNS; run++) {
    // Plain start: the installed executable up to its receipt (the page is ready).
    const plainApp = await InstalledApp.create(server);
    let ready;
    let started;
    try {
      const job = join(plainApp.updates, 'job-bench');
      mkdirSync(job, { recursive: true });
      started = Date.now();
      plainApp.launch({ QUILLMOOR_UPDATE_RECEIPT: join(job, 'startup-ok.json') });
      ready = await waitForFile(join(job, 'startup-ok.json'));
    } finally {
      await plainApp.remove();
    }

    // The update, in another installed copy: the click, the download, the hand-off,
    // the new version's receipt.
    const app = await InstalledApp.create(server);
    try {
      app.launch();
      const clicked = await app.clickInstall();
      const updateJob = await app.job();
      const downloaded = await waitForFile(join(updateJob, 'apply.json'));
      const confirmed = await waitForFile(join(updateJob, 'startup-ok.json')).catch((error) => {
        const failure = join(updateJob, 'update-error.txt');
        throw existsSync(failure) ? new Error(readFileSync(failure, 'utf8')) : error;
      });
      if (run > 0) {  // the first round warms the caches
        plain.push(ready - started);
        download.push(downloaded - clicked);
        handoff.push(confirmed - clicked);
      }
    } finally {
      await app.remove();
    }
  }
} finally {
  server.stop();
}
const h = median(handoff);
const p = median(plain);
console.log(`runs: ${RUNS} count`);
console.log(`update_handoff_to_new_version_ms: ${h} ms`);
console.log(`update_click_to_apply_state_ms: ${median(download)} ms`);
console.log(`plain_start_to_receipt_ms: ${p} ms`);
console.log(`update_handoff_added_ms: ${h - p} ms`);
