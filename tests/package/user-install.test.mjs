// The per-user install end to end, in a throw-away HOME: the archive's install script
// puts the program under ~/.local/lib/quillmoor with a link in ~/.local/bin and the menu
// entry and icons in ~/.local/share; the program started through the link comes up
// (its start-up receipt), updates itself to the next version from a loopback update
// server whose files quillmoor-release made, rolls back once from a broken release, and
// the install script removes it again, keeping the settings unless asked.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import {
  existsSync, lstatSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, statSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

import { PageSession } from '../e2e/cdp.mjs';
import { executable, freePort, sleep, waitUntil, xdotool } from '../e2e/harness.mjs';
import { nextExecutable, NEW_SHA, OLD_SHA, processesUnder, sha256, SETTINGS } from '../e2e/relay/relay-support.mjs';
import { UpdateServer } from '../e2e/update-server.mjs';

const source = resolve(new URL('.', import.meta.url).pathname, '../..');
const root = mkdtempSync(join(tmpdir(), 'qm-user-install-'));
const home = join(root, 'home');
const lib = join(home, '.local/lib/quillmoor');
const installed = join(lib, 'quillmoor');
const link = join(home, '.local/bin/quillmoor');
const share = join(home, '.local/share');
const updates = join(share, 'Quillmoor/updates');
const settingsFile = join(home, '.config/Quillmoor/settings.json');
let server;

async function stopAll() {
  for (let round = 0; round < 50; round++) {
    const left = processesUnder(root);
    if (!left.length) return;
    for (const { pid } of left) {
      try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
    }
    await sleep(100);
  }
}

after(async () => {
  await stopAll();
  server?.stop();
  rmSync(root, { recursive: true, force: true });
});

// Only what a desktop session gives a program, plus the test server and the page's
// debugging port; no APPDATA, LOCALAPPDATA or XDG folders: the defaults under HOME.
function environment(port, extra = {}) {
  return {
    PATH: process.env.PATH,
    DISPLAY: process.env.DISPLAY,
    HOME: home,
    XDG_RUNTIME_DIR: root,
    QTWEBENGINE_DISABLE_SANDBOX: '1',
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
    QUILLMOOR_TEST_UPDATE_ORIGIN: server.origin,
    QUILLMOOR_TEST_UPDATE_CA: server.ca,
    ...extra,
  };
}

function installScript(script, args = []) {
  return execFileSync(script, args, { env: { PATH: process.env.PATH, HOME: home }, encoding: 'utf8' });
}

const jobs = () => (existsSync(updates) ? readdirSync(updates).filter((n) => n.startsWith('job-')).sort() : []);

// Starts the installed program through its link; `extra` adds variables.
async function launch(extra = {}) {
  const port = await freePort();
  const child = spawn(link, [], { env: environment(port, extra), stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((done) => child.once('exit', (code, signal) => done({ code, signal, stderr })));
  return { port, exited };
}

// «Обновить сейчас» in the dialog that the start's background check opens.
async function installOffered(port, version) {
  const page = await PageSession.connect(port, { timeoutMs: 90000 });
  try {
    await page.waitFor(`(() => { const d = document.getElementById('qm-update-dialog');
      return !!(d && d.open && document.getElementById('qm-update-title')?.textContent === 'Доступен Quillmoor ${version}'); })()`,
    { timeoutMs: 60000, what: `the update dialog offering ${version}` });
    await page.evaluate(`document.getElementById('qm-update-install').click()`);
  } finally {
    page.close();
  }
}

async function newJob(before) {
  const name = await waitUntil(() => jobs().find((n) => !before.includes(n) && existsSync(join(updates, n, 'apply.json'))),
    { timeoutMs: 90000, what: 'the job folder of the install' });
  return join(updates, name);
}

function windowOfInstalled(title) {
  for (const { pid, exe } of processesUnder(lib)) {
    if (exe !== installed) continue;
    if (xdotool('search', '--all', '--onlyvisible', '--pid', String(pid), '--name', `^${title}$`)) return pid;
  }
  return null;
}

test('per-user install: installed, started, updated by the relay, rolled back once, uninstalled', { timeout: 600000 }, async () => {
  server = await UpdateServer.start();

  // The archive, as scripts/package makes it, from the test build (which trusts the
  // test key and the loopback server).
  const dist = join(root, 'dist');
  const archive = execFileSync(join(source, 'packaging/linux/make-tarball.sh'), [executable, dist], { encoding: 'utf8' }).trim();
  assert.match(archive, /quillmoor-0\.2\.12-linux-[a-z0-9_]+\.tar\.gz$/);
  mkdirSync(join(root, 'unpacked'));
  execFileSync('tar', ['-xzf', archive, '-C', join(root, 'unpacked')]);
  const [folder] = readdirSync(join(root, 'unpacked'));
  const unpackedScript = join(root, 'unpacked', folder, 'install.sh');

  // Installed.
  mkdirSync(home);
  installScript(unpackedScript);
  assert.equal(sha256(installed), OLD_SHA);
  assert.equal(statSync(installed).mode & 0o777, 0o755);
  assert.ok(lstatSync(link).isSymbolicLink());
  assert.equal(readlinkSync(link), installed);
  const entry = readFileSync(join(share, 'applications/quillmoor.desktop'), 'utf8');
  assert.match(entry, new RegExp(`^Exec="${installed.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}"$`, 'm'));
  assert.match(entry, /^Icon=quillmoor$/m);
  for (const size of [16, 24, 32, 48, 64, 128, 256]) {
    assert.ok(existsSync(join(share, `icons/hicolor/${size}x${size}/apps/quillmoor.png`)), `${size}px icon`);
  }
  assert.ok(existsSync(join(share, 'icons/hicolor/scalable/apps/quillmoor.svg')));
  assert.equal(execFileSync(link, ['--version'], { encoding: 'utf8' }), '0.2.12\n');
  mkdirSync(join(home, '.config/Quillmoor'), { recursive: true });
  writeFileSync(settingsFile, SETTINGS);

  // Started through the link, it comes up to its receipt; its background check finds
  // the next version, which quillmoor-release signed and laid out.
  await server.offer(nextExecutable);
  const receiptJob = join(updates, 'job-start');
  mkdirSync(receiptJob, { recursive: true });
  const first = await launch({ QUILLMOOR_UPDATE_RECEIPT: join(receiptJob, 'startup-ok.json') });
  const receipt = JSON.parse(await waitUntil(() => (existsSync(join(receiptJob, 'startup-ok.json'))
    ? readFileSync(join(receiptJob, 'startup-ok.json'), 'utf8') : null), { timeoutMs: 90000, what: 'the start-up receipt' }));
  assert.equal(receipt.version, '0.2.12');
  assert.equal(receipt.executable, installed, 'the link leads to the installed file');

  // Updated by the real relay.
  let before = jobs();
  await installOffered(first.port, '0.2.13');
  const handedOff = await first.exited;
  assert.equal(handedOff.code, 0, handedOff.stderr);
  const job = await newJob(before);
  await waitUntil(() => existsSync(join(job, 'update-error.txt')) || existsSync(join(job, 'startup-ok.json')),
    { timeoutMs: 120000, what: 'the helper\'s end' });
  assert.ok(!existsSync(join(job, 'update-error.txt')), existsSync(join(job, 'update-error.txt')) ? readFileSync(join(job, 'update-error.txt'), 'utf8') : '');
  const confirmed = JSON.parse(readFileSync(join(job, 'startup-ok.json'), 'utf8'));
  assert.equal(confirmed.version, '0.2.13');
  assert.equal(confirmed.executable, installed);
  assert.equal(sha256(installed), NEW_SHA);
  assert.equal(await waitUntil(() => windowOfInstalled('Quillmoor 0.2.13'), { timeoutMs: 90000, what: 'the new version\'s window' }),
    confirmed.processId);
  assert.equal(execFileSync(link, ['--version'], { encoding: 'utf8' }), '0.2.13\n');
  // The helper removes the previous copy once it has seen the receipt.
  await waitUntil(() => readdirSync(lib).sort().join() === 'install.sh,quillmoor',
    { timeoutMs: 30000, what: `nothing of the relay beside the program (${readdirSync(lib)})` });
  await stopAll();

  // Rolled back once: a release that ends at its start is replaced by 0.2.13 again.
  await server.command({ cmd: 'reset' });
  await server.publish({ version: '0.2.14', file: server.script('exits', 'exit 3') });
  before = jobs();
  const second = await launch();
  await installOffered(second.port, '0.2.14');
  assert.equal((await second.exited).code, 0);
  const failedJob = await newJob(before);
  await waitUntil(() => existsSync(join(failedJob, 'update-error.txt')), { timeoutMs: 120000, what: 'the helper\'s failure text' });
  assert.equal(readFileSync(join(failedJob, 'update-error.txt'), 'utf8'), 'Новая версия завершилась при запуске; возвращаем предыдущую.');
  // The helper shows its failure box once the app has gone, and starts 0.2.13 again.
  await waitUntil(() => windowOfInstalled('Quillmoor 0.2.13'), { timeoutMs: 90000, what: 'the previous version again' });
  assert.equal(sha256(installed), NEW_SHA);
  await stopAll();
  assert.equal(readFileSync(settingsFile, 'utf8'), SETTINGS);

  // Uninstalled by the copy of the script that the install kept: the settings stay.
  installScript(join(lib, 'install.sh'), ['--uninstall']);
  for (const gone of [lib, link, join(share, 'applications/quillmoor.desktop'), join(share, 'icons/hicolor/48x48/apps/quillmoor.png'),
    join(share, 'icons/hicolor/scalable/apps/quillmoor.svg')]) {
    assert.ok(!existsSync(gone) && !isLink(gone), `${gone} is left`);
  }
  assert.equal(readFileSync(settingsFile, 'utf8'), SETTINGS);
  assert.ok(existsSync(join(share, 'Quillmoor')));
  // Asked to, it removes them as well.
  installScript(unpackedScript, ['--uninstall', '--purge']);
  assert.ok(!existsSync(join(home, '.config/Quillmoor')));
  assert.ok(!existsSync(join(share, 'Quillmoor')));
});

function isLink(path) {
  try { return lstatSync(path).isSymbolicLink(); } catch { return false; }
}

test('a copy with the package manager\'s marker fetches nothing and says where updates come from', { timeout: 300000 }, async () => {
  server ??= await UpdateServer.start();
  // A newer release is on offer: a self-updating copy would ask for it at its start.
  await server.offer(nextExecutable);
  // The layout a system package gives: usr/bin/quillmoor and usr/share/quillmoor/package-managed.
  const usr = join(root, 'system/usr');
  mkdirSync(join(usr, 'bin'), { recursive: true });
  mkdirSync(join(usr, 'share/quillmoor'), { recursive: true });
  execFileSync('cp', [executable, join(usr, 'bin/quillmoor')]);
  writeFileSync(join(usr, 'share/quillmoor/package-managed'), 'dpkg\n');
  const port = await freePort();
  const systemHome = join(root, 'system-home');
  mkdirSync(systemHome);
  const env = { ...environment(port), HOME: systemHome };

  const query = execFileSync(join(usr, 'bin/quillmoor'), ['--check-updates'], { env, encoding: 'utf8' });
  assert.deepEqual(JSON.parse(query), {
    available: null,
    managed: 'Quillmoor установлен из пакета системы: обновления приходят через менеджер пакетов, здесь ничего не скачивается.',
    version: '0.2.12',
  });

  const child = spawn(join(usr, 'bin/quillmoor'), [], { env, stdio: 'ignore' });
  try {
    const page = await PageSession.connect(port, { timeoutMs: 90000 });
    try {
      await page.waitFor(`!!document.getElementById('qm-check-updates')`, { timeoutMs: 60000, what: 'the «Обновления» button' });
      await page.evaluate(`document.getElementById('qm-check-updates').click()`);
      await page.waitFor(`(() => { const d = document.getElementById('qm-update-dialog');
        return !!(d && d.open && document.getElementById('qm-update-message')?.textContent.includes('менеджер пакетов')); })()`,
      { timeoutMs: 30000, what: 'the dialog saying that the package manager brings updates' });
      assert.equal(await page.evaluate(`document.getElementById('qm-update-title').textContent`), 'Обновления Quillmoor');
      assert.equal(await page.evaluate(`document.getElementById('qm-update-install')?.hidden ?? true`), true);
      // The update timer started before the page came up; its first check would have
      // gone out 5 s later.
      await sleep(6000);
    } finally {
      page.close();
    }
    // Neither the start's background check nor the button asked the update server.
    const { requests } = await server.command({ cmd: 'requests' });
    assert.deepEqual(requests, []);
    assert.ok(!existsSync(join(systemHome, '.local/share/Quillmoor/updates')) ||
      readdirSync(join(systemHome, '.local/share/Quillmoor/updates')).length === 0);
  } finally {
    child.kill('SIGKILL');
    await stopAll();
  }
});
