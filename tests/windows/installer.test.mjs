// The setup file under Wine, in a prefix of its own: a silent install (files, Start-menu
// shortcut, the entry in the list of installed programs), the self-updater on the
// installed copy (an update that comes up and the entry that follows it, updates that
// are rolled back and a copy elsewhere, which leave the entry alone), setup files of
// other versions over an install, and the uninstaller, which keeps the user's
// settings and data unless asked and is harmless when run again.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { after, before, test } from 'node:test';

import { UpdateServer } from '../e2e/update-server.mjs';
import { sha256, writeJob } from './release.mjs';
import { buildDir, executable, helper, nextExecutable, wine } from './wine.mjs';

const setupFile = join(buildDir, 'dist', 'Quillmoor-Setup-0.2.12.exe');
const nextSetupFile = join(buildDir, 'test-dist', 'Quillmoor-Setup-0.2.13.exe');
const loader = join(buildDir, 'WebView2Loader.dll');
// Made once per build folder; everything of Quillmoor in it is removed before the run,
// so each run starts as on a machine that never had it.
const prefix = join(buildDir, 'installer-prefix');
const env = { WINEPREFIX: prefix };
const uninstallKey = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quillmoor';

const run = (program, args = [], options = {}) => wine(program, args, { ...options, env: { ...env, ...options.env } });

// Wine's own tools on the prefix. Their background processes (the Wine server, the
// prefix's services) keep no stream of ours open, and only the tool is waited for.
function wineTool(tool, args) {
  return new Promise((resolve) => {
    const child = spawn(tool, args, {
      env: { ...process.env, WINEPREFIX: prefix, WINEDEBUG: '-all', WINEDLLOVERRIDES: 'mscoree,mshtml=', DISPLAY: '' },
      stdio: 'ignore',
    });
    child.on('exit', (code) => resolve(code));
    child.on('error', () => resolve(-1));
  });
}

// The values of the uninstall entry, or null when there is none.
async function uninstallEntry() {
  const query = await run('reg', ['query', uninstallKey]);
  if (query.code !== 0) return null;
  const values = {};
  for (const line of query.stdout.split(/\r?\n/)) {
    const match = /^\s+(\S+)\s+(REG_SZ|REG_DWORD)\s+(.*)$/.exec(line);
    if (match) values[match[1]] = match[2] === 'REG_DWORD' ? Number(match[3]) : match[3];
  }
  return values;
}

// The installed files' size in KiB, as the setup file counts it.
const folderKib = (folder) => readdirSync(folder, { recursive: true }).map((name) => statSync(join(folder, name)))
  .filter((s) => s.isFile()).reduce((sum, s) => sum + s.size, 0) / 1024;

// Waits until no process runs `program` (a Windows path): a version the apply helper
// started runs on after the helper has ended, and so may what it does on its own.
async function notRunning(program) {
  const waited = await run(helper('process_waiter'), ['60000', program]);
  assert.equal(waited.code, 0, `${program} still runs`);
}

// Waits for `check` to hold (the uninstaller goes on in a copy of itself after the
// program that was started has ended).
async function until(what, check, limitMs = 120000) {
  const end = Date.now() + limitMs;
  while (!(await check())) {
    if (Date.now() > end) assert.fail(`${what}: not within ${limitMs / 1000} s`);
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
}

let server;
let origin;
let local;          // %LOCALAPPDATA% on this side
let localWindows;   // and as the programs see it
let roaming;
let app;
let appWindows;
let shortcut;
const programFiles = () => readdirSync(app).sort();
const expectedFiles = () => ['WebView2Loader.dll', 'licenses', 'quillmoor.exe', 'uninstall.exe'].sort();

before(async () => {
  assert.ok(existsSync(setupFile), `${setupFile} is missing`);
  if (!existsSync(join(prefix, 'system.reg'))) {
    // A new prefix: its set-up is waited out before the tests use it.
    await wineTool('wineboot', ['--init']);
    await wineTool('wineserver', ['-w']);
  }
  await wineTool('wineserver', ['-p']);
  // Wine's background programs start with the first program, which would keep its
  // output streams open: a program that does nothing goes first, without them.
  await wineTool('wine', ['cmd', '/c', 'ver']);
  localWindows = (await run('cmd', ['/c', 'echo %LOCALAPPDATA%'])).stdout.trim();
  local = (await run('cmd', ['/c', 'winepath -u %LOCALAPPDATA%'])).stdout.trim();
  roaming = (await run('cmd', ['/c', 'winepath -u %APPDATA%'])).stdout.trim();
  app = join(local, 'Programs', 'Quillmoor');
  appWindows = `${localWindows}\\Programs\\Quillmoor`;
  shortcut = join(roaming, 'Microsoft', 'Windows', 'Start Menu', 'Programs', 'Quillmoor.lnk');
  for (const path of [app, shortcut, join(local, 'Quillmoor'), join(roaming, 'Quillmoor')]) {
    rmSync(path, { recursive: true, force: true });
  }
  await run('reg', ['delete', uninstallKey, '/f']);
  server = await UpdateServer.start();
  origin = server.origin.replace('127.0.0.1', 'localhost');
});

after(async () => {
  server?.stop();
  await wineTool('wineserver', ['-k']);
});

test('a silent install puts the program, its shortcut and its entry in place', async () => {
  const installed = await run(setupFile, ['/S']);
  assert.equal(installed.code, 0, installed.stderr);
  assert.deepEqual(programFiles(), expectedFiles());
  assert.equal(sha256(readFileSync(join(app, 'quillmoor.exe'))), sha256(readFileSync(executable)));
  assert.equal(sha256(readFileSync(join(app, 'WebView2Loader.dll'))), sha256(readFileSync(loader)));
  // The licences of what the program carries; GoogleTest is in the tests only.
  assert.deepEqual(readdirSync(join(app, 'licenses')).sort(), ['libidn2', 'libsodium', 'nlohmann-json', 'webview2']);
  assert.ok(readdirSync(join(app, 'licenses', 'libidn2')).includes('COPYING.LESSERv3'));

  // The shortcut starts the installed program.
  const link = readFileSync(shortcut);
  const target = `${appWindows}\\quillmoor.exe`;
  assert.ok(link.includes(Buffer.from(target, 'utf16le')) || link.includes(Buffer.from(target, 'latin1')), 'shortcut target');

  const entry = await uninstallEntry();
  assert.deepEqual({ ...entry, EstimatedSize: undefined }, {
    DisplayName: 'Quillmoor',
    DisplayVersion: '0.2.12',
    Publisher: 'Quillmoor',
    DisplayIcon: `${appWindows}\\quillmoor.exe,0`,
    InstallLocation: appWindows,
    UninstallString: `"${appWindows}\\uninstall.exe"`,
    QuietUninstallString: `"${appWindows}\\uninstall.exe" /S`,
    NoModify: 1,
    NoRepair: 1,
    EstimatedSize: undefined,
  });
  // In KiB, rounded by the installer.
  assert.ok(Math.abs(entry.EstimatedSize - folderKib(app)) < 16, `EstimatedSize ${entry.EstimatedSize} for ${folderKib(app)} KiB`);

  assert.deepEqual(await run(join(app, 'quillmoor.exe'), ['--version']), { code: 0, stdout: '0.2.12\n', stderr: '' });
});

test('the setup file carries its own version resource', () => {
  const bytes = readFileSync(setupFile);
  const utf16 = (text) => Buffer.from(text, 'utf16le');
  for (const pair of [['FileVersion', '0.2.12'], ['ProductVersion', '0.2.12'], ['ProductName', 'Quillmoor']]) {
    const at = bytes.indexOf(utf16(pair[0]));
    assert.ok(at > 0, pair[0]);
    assert.ok(bytes.subarray(at, at + 64).includes(utf16(pair[1])), pair.join(' '));
  }
});

// The relay of the self-updater on a copy in `folder` (the installed one unless told):
// a job folder in the prefix's updates folder, as the running app's hand-off leaves
// it, then the helper. The release is quillmoor_next.exe (0.2.13), signed as
// `version`; with `confirm`, a new version comes up in place of the window.
async function applyUpdate({ confirm, folder = app, folderWindows = appWindows, version }) {
  const updates = join(local, 'Quillmoor', 'updates');
  mkdirSync(updates, { recursive: true });
  const job = mkdtempSync(join(updates, 'job-9-'));
  const installed = join(folder, 'quillmoor.exe');
  await writeJob(server, origin, {
    job, installed, installedWindows: `${folderWindows}\\quillmoor.exe`, release: nextExecutable, version,
  });
  const jobWindows = `${localWindows}\\Quillmoor\\updates\\${basename(job)}`;
  const applied = await run(`${jobWindows}\\updater.exe`, ['--apply-update', `${jobWindows}\\apply.json`], {
    env: { QUILLMOOR_TEST_UPDATE_ORIGIN: origin, ...(confirm ? { QUILLMOOR_TEST_CONFIRM_WITHOUT_WINDOW: '1' } : {}) },
  });
  const receipt = join(job, 'startup-ok.json');
  applied.receipt = existsSync(receipt) ? JSON.parse(readFileSync(receipt, 'utf8')) : null;
  rmSync(job, { recursive: true, force: true });
  return applied;
}

test('the self-updater rolls back a failing version and updates the installed copy; the entry follows', async () => {
  const installedEntry = await uninstallEntry();
  assert.equal(installedEntry.DisplayVersion, '0.2.12');

  // No stand-in for the window: the new version exits at once.
  const failed = await applyUpdate({ confirm: false });
  assert.equal(failed.code, 1);
  assert.match(failed.stderr, /Новая версия завершилась при запуске; возвращаем предыдущую\./);
  assert.equal(failed.receipt, null);
  assert.equal(sha256(readFileSync(join(app, 'quillmoor.exe'))), sha256(readFileSync(executable)));
  assert.deepEqual(programFiles(), expectedFiles());
  await notRunning(`${appWindows}\\quillmoor.exe`);
  assert.deepEqual(await uninstallEntry(), installedEntry);

  // A new version that comes up and confirms, but the helper installs it as 0.2.14:
  // its receipt is not taken, and once it has ended the helper rolls back (and starts
  // the previous version, which runs on for a while without a receipt to write). The
  // new version saw the relay unfinished while it ran: the entry stays as it was.
  const unconfirmed = await applyUpdate({ confirm: true, version: '0.2.14' });
  assert.equal(unconfirmed.code, 1);
  assert.match(unconfirmed.stderr, /Новая версия завершилась при запуске; возвращаем предыдущую\./);
  assert.equal(unconfirmed.receipt?.version, '0.2.13');
  assert.equal(sha256(readFileSync(join(app, 'quillmoor.exe'))), sha256(readFileSync(executable)));
  assert.deepEqual(programFiles(), expectedFiles());
  await notRunning(`${appWindows}\\quillmoor.exe`);
  assert.deepEqual(await uninstallEntry(), installedEntry);

  // A copy in another folder updates itself and comes up: the entry names the
  // installed folder, not the copy's, and stays as it was.
  const copy = join(local, 'Programs', 'Quillmoor-copy');
  const copyWindows = `${localWindows}\\Programs\\Quillmoor-copy`;
  mkdirSync(copy, { recursive: true });
  copyFileSync(executable, join(copy, 'quillmoor.exe'));
  try {
    const elsewhere = await applyUpdate({ confirm: true, folder: copy, folderWindows: copyWindows });
    assert.equal(elsewhere.stderr, '');
    assert.equal(elsewhere.code, 0);
    assert.equal(elsewhere.receipt.executable, `${copyWindows}\\quillmoor.exe`);
    assert.equal(sha256(readFileSync(join(copy, 'quillmoor.exe'))), sha256(readFileSync(nextExecutable)));
    await notRunning(`${copyWindows}\\quillmoor.exe`);
    assert.deepEqual(await uninstallEntry(), installedEntry);
  } finally {
    rmSync(copy, { recursive: true, force: true });
  }

  // The installed copy: once the new version has come up and the relay has kept it,
  // the entry says its version and size, and nothing else of it changes.
  const updated = await applyUpdate({ confirm: true });
  assert.equal(updated.stderr, '');
  assert.equal(updated.code, 0);
  assert.equal(sha256(readFileSync(join(app, 'quillmoor.exe'))), sha256(readFileSync(nextExecutable)));
  assert.deepEqual(programFiles(), expectedFiles());
  await notRunning(`${appWindows}\\quillmoor.exe`);
  const entry = await uninstallEntry();
  assert.deepEqual({ ...entry, DisplayVersion: undefined, EstimatedSize: undefined },
    { ...installedEntry, DisplayVersion: undefined, EstimatedSize: undefined });
  assert.equal(entry.DisplayVersion, '0.2.13');
  // The setup file's count (whole KiB, rounded down) of the folder as it is now.
  assert.equal(entry.EstimatedSize, Math.floor(folderKib(app)));
  assert.equal((await run(join(app, 'quillmoor.exe'), ['--version'])).stdout, '0.2.13\n');
});

test('an older setup file over a newer program stops; the same or a newer one replaces it', async () => {
  assert.ok(existsSync(nextSetupFile), `${nextSetupFile} is missing`);
  // The program is 0.2.13 after its own update, and so is its entry. An entry left
  // behind (a new version closed before it could write it) says 0.2.12: the setup
  // file asks the program, not the entry.
  assert.equal((await uninstallEntry()).DisplayVersion, '0.2.13');
  const leftBehind = await run('reg', ['add', uninstallKey, '/v', 'DisplayVersion', '/t', 'REG_SZ', '/d', '0.2.12', '/f']);
  assert.equal(leftBehind.code, 0, leftBehind.stderr);
  const older = await run(setupFile, ['/S']);
  assert.equal(older.code, 2);
  assert.equal(sha256(readFileSync(join(app, 'quillmoor.exe'))), sha256(readFileSync(nextExecutable)));

  // What an interrupted update left beside the program goes with the old files.
  writeFileSync(join(app, '.quillmoor-job-1-2-3-previous.exe'), 'MZ');
  const same = await run(nextSetupFile, ['/S']);
  assert.equal(same.code, 0, same.stderr);
  assert.deepEqual(programFiles(), expectedFiles());
  assert.equal((await uninstallEntry()).DisplayVersion, '0.2.13');

  const olderAgain = await run(setupFile, ['/S']);
  assert.equal(olderAgain.code, 2);
  assert.equal((await uninstallEntry()).DisplayVersion, '0.2.13');
  assert.equal((await run(join(app, 'quillmoor.exe'), ['--version'])).stdout, '0.2.13\n');
});

test('the uninstaller removes the program and keeps the settings and data; a second run is harmless', async () => {
  const settings = join(roaming, 'Quillmoor', 'settings.json');
  const data = join(local, 'Quillmoor', 'WebView2', 'Local State');
  for (const file of [settings, data]) {
    mkdirSync(join(file, '..'), { recursive: true });
    writeFileSync(file, '{}');
  }
  const copy = join(mkdtempSync(join(tmpdir(), 'qm-win-uninstall-')), 'uninstall.exe');
  copyFileSync(join(app, 'uninstall.exe'), copy);
  try {
    const removed = await run(`${appWindows}\\uninstall.exe`, ['/S']);
    assert.equal(removed.code, 0, removed.stderr);
    await until('the program folder is gone', () => !existsSync(app));
    await until('the entry is gone', async () => (await uninstallEntry()) === null);
    assert.equal(existsSync(shortcut), false);
    assert.equal(readFileSync(settings, 'utf8'), '{}');
    assert.equal(readFileSync(data, 'utf8'), '{}');

    // Again, on the folder that is gone (run in place, as the list of programs would).
    const again = await run(copy, ['/S', `_?=${appWindows}`]);
    assert.equal(again.code, 0, again.stderr);
    assert.equal(existsSync(app), false);
    assert.equal(readFileSync(settings, 'utf8'), '{}');
    assert.equal(readFileSync(data, 'utf8'), '{}');

    // Asked to, it removes the settings and data as well.
    assert.equal((await run(setupFile, ['/S'])).code, 0);
    assert.equal((await run(`${appWindows}\\uninstall.exe`, ['/S', '/REMOVEDATA'])).code, 0);
    await until('the program folder is gone', () => !existsSync(app));
    await until('the settings are gone', () => !existsSync(join(roaming, 'Quillmoor')));
    await until('the data are gone', () => !existsSync(join(local, 'Quillmoor')));
    assert.equal(await uninstallEntry(), null);
  } finally {
    rmSync(join(copy, '..'), { recursive: true, force: true });
  }
});
