// The app is held still (a debugger, a machine swapping) around the helper's ready
// signal. Whatever the timing, the install ends in something the user sees: the new
// version, or the helper's own failure box with the installed version untouched.
//
// Test builds pause a process at a named step when QUILLMOOR_TEST_PAUSE_AT names it
// (it sends itself SIGSTOP); the test continues it with SIGCONT.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

import { sleep, waitUntil, xdotool } from '../harness.mjs';
import { nextExecutable, InstalledApp, NEW_SHA, OLD_SHA, processesUnder, sha256, UpdateServer } from './relay-support.mjs';

let server;
before(async () => {
  server = await UpdateServer.start();
  await server.offer(nextExecutable);
});
after(() => server?.stop());

const stopped = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1]?.[0] === 'T';
  } catch {
    return false;
  }
};

const helperBoxes = (job) => processesUnder(job).flatMap(({ pid }) => {
  const found = xdotool('search', '--all', '--onlyvisible', '--pid', String(pid), '--name', '^Quillmoor$');
  return found ? found.split('\n') : [];
});

// Resolves with the app's end, or rejects when it has not ended within `ms`.
const endsWithin = (exited, ms, what) => Promise.race([
  exited,
  sleep(ms).then(() => Promise.reject(new Error(`${what} did not end within ${ms} ms`))),
]);

test('an app held past the handshake limit still takes the ready it finds', { timeout: 240000 }, async () => {
  const app = await InstalledApp.create(server);
  try {
    const { child, exited } = app.launch({ QUILLMOOR_TEST_PAUSE_AT: 'app-helper-started' });
    await app.clickInstall();
    await waitUntil(() => stopped(child.pid), { timeoutMs: 60000, what: 'the app to pause after starting the helper' });
    const job = await app.job();
    await waitUntil(() => existsSync(join(job, 'helper-ready')), { timeoutMs: 30000, what: 'the helper ready signal' });
    // Well past the app's 8 s for an answer, well within the helper's 30 s for the exit.
    await sleep(10000);
    process.kill(child.pid, 'SIGCONT');
    const { code, stderr } = await endsWithin(exited, 30000, 'the app');
    assert.equal(code, 0, stderr);
    await waitUntil(() => !app.helperRunning(job) || existsSync(join(job, 'update-error.txt')),
      { timeoutMs: 90000, what: 'the end of the helper' });
    assert.ok(!existsSync(join(job, 'update-error.txt')),
      existsSync(join(job, 'update-error.txt')) ? readFileSync(join(job, 'update-error.txt'), 'utf8') : '');
    assert.equal(sha256(app.installed), NEW_SHA);
    await app.waitForWindow('Quillmoor 0.2.13');
  } finally {
    await app.remove();
  }
});

test('an app held for 35 s after the ready signal gets the helper\'s own failure box', { timeout: 240000 }, async () => {
  const app = await InstalledApp.create(server);
  try {
    const { child, exited } = app.launch({ QUILLMOOR_TEST_PAUSE_AT: 'app-helper-ready-seen' });
    await app.clickInstall();
    await waitUntil(() => stopped(child.pid), { timeoutMs: 60000, what: 'the app to pause after seeing ready' });
    const job = await app.job();
    await sleep(35000);
    process.kill(child.pid, 'SIGCONT');
    const { code, stderr } = await endsWithin(exited, 30000, 'the app');
    assert.equal(code, 0, stderr);
    // The helper gave up on the app after its 30 s and says so itself: the app stopped
    // reading update-error.txt at the ready signal. (A fresh profile's first box may
    // take a while to come up on a busy machine.)
    await waitUntil(() => helperBoxes(job).length > 0, { timeoutMs: 60000, what: 'the helper\'s failure box' });
    assert.equal(readFileSync(join(job, 'update-error.txt'), 'utf8'), 'Приложение не закрылось. Обновление не установлено.');
    await app.closeFailureBox(job, 30000);
    // Nothing in the app folder was touched.
    assert.equal(sha256(app.installed), OLD_SHA);
    assert.deepEqual(app.appFolder(), ['quillmoor']);
    assert.equal(app.healthcheck(), 'Quillmoor 0.2.12\n');
  } finally {
    await app.remove();
  }
});
