// A real update from 0.2.12 to a second build of the same tree (0.2.13), and the
// rollbacks when the new version does not confirm its start.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

import { nextExecutable, InstalledApp, OLD_SHA, SETTINGS, sha256, UpdateServer, updateSucceeds } from './relay-support.mjs';

let server;
const apps = [];
before(async () => {
  server = await UpdateServer.start();
});
after(async () => {
  for (const app of apps) await app.remove();
  server?.stop();
});

async function installedApp() {
  const app = await InstalledApp.create(server);
  apps.push(app);
  return app;
}

test('an update installs the new version, which confirms its start', { timeout: 180000 }, async () => {
  await server.offer(nextExecutable);
  const app = await installedApp();
  assert.equal(app.healthcheck(), 'Quillmoor 0.2.12\n');
  const { job } = await updateSucceeds(app, assert);
  assert.equal(app.healthcheck(), 'Quillmoor 0.2.13\n');
  // The job folder keeps the relay's records only (updateSucceeds checks the list).
  assert.ok(existsSync(join(job, 'startup-ok.json')));
  assert.equal(readFileSync(app.settingsFile, 'utf8'), SETTINGS);
});

// The new version fails in some way: the helper puts the previous file back, starts
// it, and leaves its text in update-error.txt.
async function rollsBack(release, message, timeoutMs) {
  await server.offer(release);
  const app = await installedApp();
  const before = app.jobs();
  const { exited } = app.launch();
  await app.clickInstall();
  assert.equal((await exited).code, 0);
  const job = await app.job({ before });
  await app.closeFailureBox(job, timeoutMs);
  assert.equal(readFileSync(join(job, 'update-error.txt'), 'utf8'), message);
  assert.equal(sha256(app.installed), OLD_SHA, 'the previous executable is back byte for byte');
  assert.deepEqual(app.appFolder(), ['quillmoor']);
  assert.ok(existsSync(join(job, 'release')), 'the release stays in the job folder');
  assert.equal(app.healthcheck(), 'Quillmoor 0.2.12\n');
  // The previous version was started again and comes up.
  await app.waitForWindow('Quillmoor 0.2.12');
  assert.equal(readFileSync(app.settingsFile, 'utf8'), SETTINGS);
  await app.stopAll();
}

test('a new version that exits at once is rolled back at once', { timeout: 120000 }, async () => {
  await rollsBack(server.script('exits', 'exit 3'), 'Новая версия завершилась при запуске; возвращаем предыдущую.', 20000);
});

test('a receipt with another process id is not taken as the confirmation', { timeout: 120000 }, async () => {
  // It writes a receipt that names a process other than itself, then ends.
  const release = server.script('wrong-pid',
    'printf \'{"version":"0.2.13","processId":1,"executable":"%s"}\' "$(readlink -f "$0")" > "$QUILLMOOR_UPDATE_RECEIPT"\n' +
    'sleep 1');
  await rollsBack(release, 'Новая версия завершилась при запуске; возвращаем предыдущую.', 20000);
});

test('a new version that never confirms is rolled back after 40 seconds', { timeout: 180000 }, async () => {
  await rollsBack(server.script('silent', 'exec sleep 120'), 'Новая версия не подтвердила запуск; возвращаем предыдущую.', 90000);
});
