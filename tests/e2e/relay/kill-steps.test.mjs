// Kill at every step: the app, the helper after each of its file operations, and the
// new version while the helper waits. Afterwards the installed path always holds a
// complete old or new executable that answers the health check, the settings are
// unchanged, and (while the old version is installed) the next update succeeds.
//
// Test builds stop a process at a named step when QUILLMOOR_TEST_STOP_AT names it
// (the process raises SIGKILL on itself, as a kill or a power cut would stop it).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

import { nextExecutable, InstalledApp, NEW_SHA, OLD_SHA, SETTINGS, sha256, UpdateServer, updateSucceeds } from './relay-support.mjs';

let server;
before(async () => {
  server = await UpdateServer.start();
  await server.offer(nextExecutable);
});
after(() => server?.stop());

const STEPS = [
  'app-helper-started',       // the app, right after starting the helper
  'helper-ready',             // the helper, after writing its ready signal
  'helper-new-file',          // ... after staging the new file beside the target
  'helper-backup-linked',     // ... after linking the installed file to its backup name
  'helper-swapped',           // ... after renaming the new file over the installed one
  'helper-new-started',       // ... after starting the new version
  'helper-confirmed',         // ... after accepting the receipt
  'helper-previous-removed',  // ... after removing the previous copy
  'receipt-writing',          // the new version, before it writes its receipt
  // The new version stops before its receipt, so the helper rolls back; and the
  // helper is stopped during that rollback.
  'receipt-writing,rollback-backup-linked',
  'receipt-writing,rollback-swapped',
];

// CTest runs the steps in two halves (QM_RELAY_KILL_HALF=1 or 2) to keep each run short.
const half = Number(process.env.QM_RELAY_KILL_HALF || 0);
const middle = Math.ceil(STEPS.length / 2);
const chosen = half === 1 ? STEPS.slice(0, middle) : half === 2 ? STEPS.slice(middle) : STEPS;

for (const step of chosen) {
  test(`killed at ${step}`, { timeout: 300000 }, async () => {
    const app = await InstalledApp.create(server);
    try {
      const { exited } = app.launch({ QUILLMOOR_TEST_STOP_AT: step });
      await app.clickInstall();
      const ended = await exited;
      if (step === 'app-helper-started') assert.equal(ended.signal, 'SIGKILL');
      else assert.equal(ended.code, 0, ended.stderr);
      const job = await app.job();
      // The helper either died at the step or finished (a rollback ends in its box).
      await app.closeFailureBox(job, 90000);
      await app.stopAll();

      const installed = sha256(app.installed);
      assert.ok(installed === OLD_SHA || installed === NEW_SHA, `the installed file is complete (${step})`);
      assert.equal(app.healthcheck(), installed === OLD_SHA ? 'Quillmoor 0.2.12\n' : 'Quillmoor 0.2.13\n');
      assert.equal(readFileSync(app.settingsFile, 'utf8'), SETTINGS);
      if (installed === OLD_SHA) {
        // A new attempt in a new job folder goes through.
        await updateSucceeds(app, assert);
        // Its new version, having come up, removed what the stopped attempt left.
        await app.leftoversGone();
      } else {
        // The new version is installed: it starts normally. Should it end instead, the failure says how.
        const { exited: newEnded } = app.launch();
        const endedEarly = newEnded.then(({ code, signal, stderr }) =>
          Promise.reject(new Error(`the new version ended before its window (code ${code}, signal ${signal}): ${stderr.slice(-2000)}`)));
        endedEarly.catch(() => undefined); // after the window: stopped by the clean-up
        await Promise.race([app.waitForWindow('Quillmoor 0.2.13'), endedEarly]);
        // Having come up, it removes what the stopped relay left beside it.
        await app.leftoversGone();
      }
    } finally {
      await app.remove();
    }
  });
}
