// The apply helper of the Windows executable under Wine: a job folder as the running
// app's hand-off leaves it (the helper a copy of the installed .exe, the release, the
// signed apply state), then `updater.exe --apply-update`: the real swap of .exe files,
// the start of the new version, its confirmation or, when it exits at once, the
// rollback. Wine has no window yet, so a new version that confirms is the test build's
// stand-in for the window (QUILLMOOR_TEST_CONFIRM_WITHOUT_WINDOW).
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { after, before, test } from 'node:test';

import { UpdateServer } from '../e2e/update-server.mjs';
import { sha256, writeJob } from './release.mjs';
import { executable, nextExecutable, windowsPath, wine } from './wine.mjs';

let server;
let origin;
let updates;
let updatesWindows;
before(async () => {
  server = await UpdateServer.start();
  origin = server.origin.replace('127.0.0.1', 'localhost');
  // Wine gives every program the prefix's own LOCALAPPDATA, whatever the Unix
  // environment says: the job folders go into the prefix's updates folder.
  const local = await wine('cmd', ['/c', 'echo %LOCALAPPDATA%']);
  updatesWindows = local.stdout.trim() + '\\Quillmoor\\updates';
  const unix = await wine('cmd', ['/c', 'winepath -u %LOCALAPPDATA%']);
  updates = join(unix.stdout.trim(), 'Quillmoor', 'updates');
});
after(() => server?.stop());

// An installed Quillmoor.exe (this build) and a job folder that offers quillmoor_next.exe.
async function prepareJob() {
  const root = mkdtempSync(join(tmpdir(), 'qm-win-apply-'));
  const app = join(root, 'Программы', 'Quillmoor');
  mkdirSync(updates, { recursive: true });
  const job = mkdtempSync(join(updates, 'job-7-'));
  mkdirSync(app, { recursive: true });
  mkdirSync(job, { recursive: true });
  const installed = join(app, 'Quillmoor.exe');
  copyFileSync(executable, installed);
  await writeJob(server, origin, { job, installed, installedWindows: windowsPath(installed), release: nextExecutable });
  return { root, app, job, jobWindows: `${updatesWindows}\\${basename(job)}`, installed };
}

function applyUpdate({ jobWindows }, env = {}) {
  return wine(`${jobWindows}\\updater.exe`, ['--apply-update', `${jobWindows}\\apply.json`], {
    env: { QUILLMOOR_TEST_UPDATE_ORIGIN: origin, ...env },
  });
}

function remove({ root, job }) {
  rmSync(root, { recursive: true, force: true });
  rmSync(job, { recursive: true, force: true });
}

test('a new version that confirms its start replaces the installed .exe', async () => {
  const paths = await prepareJob();
  try {
    const applied = await applyUpdate(paths, { QUILLMOOR_TEST_CONFIRM_WITHOUT_WINDOW: '1' });
    assert.equal(applied.stderr, '');
    assert.equal(applied.code, 0);
    assert.equal(sha256(readFileSync(paths.installed)), sha256(readFileSync(nextExecutable)));
    // The previous copy and the release are gone; the receipt names the installed file.
    assert.deepEqual(readdirSync(paths.app), ['Quillmoor.exe']);
    assert.equal(existsSync(join(paths.job, 'release.exe')), false);
    const receipt = JSON.parse(readFileSync(join(paths.job, 'startup-ok.json'), 'utf8'));
    assert.equal(receipt.version, '0.2.13');
    assert.equal(receipt.executable, windowsPath(paths.installed));
    const version = await wine(paths.installed, ['--version']);
    assert.equal(version.stdout, '0.2.13\n');
  } finally {
    remove(paths);
  }
});

test('a new version that exits at once is rolled back', async () => {
  const paths = await prepareJob();
  try {
    // No stand-in: the windowed start of the new version fails at once.
    const applied = await applyUpdate(paths);
    assert.equal(applied.code, 1);
    // The helper's own line; the versions it started add their own window failures.
    const rolledBack = 'Новая версия завершилась при запуске; возвращаем предыдущую.';
    assert.ok(applied.stderr.split('\n').includes(`Quillmoor: ${rolledBack}`), applied.stderr);
    assert.equal(sha256(readFileSync(paths.installed)), sha256(readFileSync(executable)));
    assert.deepEqual(readdirSync(paths.app), ['Quillmoor.exe']);
    assert.equal(readFileSync(join(paths.job, 'update-error.txt'), 'utf8'), rolledBack);
  } finally {
    remove(paths);
  }
});

test('a release that is not the signed one is refused before anything is touched', async () => {
  const paths = await prepareJob();
  try {
    writeFileSync(join(paths.job, 'release.exe'), 'MZ not the signed release');
    const applied = await applyUpdate(paths, { QUILLMOOR_TEST_CONFIRM_WITHOUT_WINDOW: '1' });
    assert.equal(applied.code, 1);
    assert.match(applied.stderr, /Размер или контрольная сумма обновления не совпали/);
    assert.equal(sha256(readFileSync(paths.installed)), sha256(readFileSync(executable)));
    assert.deepEqual(readdirSync(paths.app), ['Quillmoor.exe']);
    assert.equal(existsSync(join(paths.job, 'helper-ready')), false);
  } finally {
    remove(paths);
  }
});
