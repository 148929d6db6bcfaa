// The install relay end to end: the real executable installed into a temporary app
// folder, the loopback update server offering a second build of the same tree
// (version 0.2.13), and the processes the relay leaves behind.
import { spawn, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import {
  chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync,
  writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { PageSession } from '../cdp.mjs';
import { buildDir, executable, freePort, LOADED_MS, programEnv, sleep, waitUntil, xdotool } from '../harness.mjs';
import { UpdateServer } from '../update-server.mjs';

export { UpdateServer };

export const nextExecutable = join(buildDir, 'quillmoor_next');

export const sha256 = (path) => createHash('sha256').update(readFileSync(path)).digest('hex');
export const OLD_SHA = sha256(executable);
// The second build exists in test builds only.
export const NEW_SHA = existsSync(nextExecutable) ? sha256(nextExecutable) : null;

// Processes whose executable lies under `folder` (the app folder, the job folders).
export function processesUnder(folder) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let exe;
    try {
      exe = readlinkSync(`/proc/${entry}/exe`);
      const state = readFileSync(`/proc/${entry}/stat`, 'utf8').split(') ')[1]?.[0];
      if (state === 'Z') continue;
    } catch {
      continue;
    }
    if (exe.startsWith(folder + '/')) found.push({ pid: Number(entry), exe });
  }
  return found;
}

export const SETTINGS = '{\n  "serverUrl": "https://voice.example.test"\n}\n';

// One installed copy of the program with its own data folders.
export class InstalledApp {
  static async create(server) {
    const app = new InstalledApp();
    app.server = server;
    app.root = mkdtempSync(join(tmpdir(), 'qm-relay-'));
    app.folder = join(app.root, 'app');
    app.local = join(app.root, 'local');
    app.appdata = join(app.root, 'roaming');
    app.updates = join(app.local, 'Quillmoor', 'updates');
    app.installed = join(app.folder, 'quillmoor');
    mkdirSync(app.folder, { recursive: true });
    mkdirSync(join(app.appdata, 'Quillmoor'), { recursive: true });
    app.settingsFile = join(app.appdata, 'Quillmoor', 'settings.json');
    writeFileSync(app.settingsFile, SETTINGS);
    copyFileSync(executable, app.installed);
    chmodSync(app.installed, 0o755);
    app.port = await freePort();
    return app;
  }

  env(extra = {}) {
    return {
      ...programEnv({ root: this.root, appdata: this.appdata, local: this.local, port: this.port }),
      QUILLMOOR_TEST_UPDATE_ORIGIN: this.server.origin,
      QUILLMOOR_TEST_UPDATE_CA: this.server.ca,
      ...extra,
    };
  }

  // Starts the installed program; its start finds the offered release by itself.
  launch(extra = {}) {
    const child = spawn(this.installed, [], { env: this.env(extra), stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => (stderr += d));
    const exited = new Promise((done) => child.once('exit', (code, signal) => done({ code, signal, stderr })));
    return { child, exited };
  }

  // «Обновить сейчас» in the dialog that the start's background check opened.
  async clickInstall() {
    const page = await PageSession.connect(this.port, { timeoutMs: LOADED_MS });
    try {
      await page.waitFor(`(() => { const d = document.getElementById('qm-update-dialog');
        return !!(d && d.open && document.getElementById('qm-update-title')?.textContent === 'Доступен Quillmoor 0.2.13'); })()`,
      { timeoutMs: 30000, what: 'the update dialog offering 0.2.13' });
      const clicked = Date.now();
      await page.evaluate(`document.getElementById('qm-update-install').click()`);
      return clicked;
    } finally {
      page.close();
    }
  }

  jobs() {
    return existsSync(this.updates) ? readdirSync(this.updates).filter((n) => n.startsWith('job-')).sort() : [];
  }

  // The job folder of the attempt that wrote apply.json last.
  async job({ before = [] } = {}) {
    const name = await waitUntil(() => this.jobs().find((n) => !before.includes(n) && existsSync(join(this.updates, n, 'apply.json'))),
      { timeoutMs: 60000, what: 'the job folder of the install' });
    return join(this.updates, name);
  }

  appFolder() {
    return readdirSync(this.folder).sort();
  }

  // The large files the relay's steps leave in job folders: a helper copy, a release,
  // a partial download.
  jobLeftovers() {
    return this.jobs().flatMap((job) => readdirSync(join(this.updates, job))
      .filter((name) => ['updater', 'release', 'download.part'].includes(name))
      .map((name) => `${job}/${name}`));
  }

  // Once a version has come up, nothing of an earlier install is left beside the
  // executable or in the updates folder except the jobs' small records.
  async leftoversGone(timeoutMs = 30000) {
    try {
      await waitUntil(() => this.appFolder().join() === 'quillmoor' && this.jobLeftovers().length === 0,
        { timeoutMs, what: 'the relay\'s leftovers to go' });
    } catch (error) {
      throw new Error(`${error.message}; app folder: ${this.appFolder()}; job files: ${this.jobLeftovers()}`);
    }
  }

  healthcheck() {
    return execFileSync(this.installed, ['--update-healthcheck'], { env: { PATH: process.env.PATH }, encoding: 'utf8' });
  }

  helperRunning(job) {
    return processesUnder(job).length > 0;
  }

  // Waits until no helper of `job` runs; the helper is not our child.
  async helperGone(job, timeoutMs = 90000) {
    await waitUntil(() => !this.helperRunning(job), { timeoutMs, what: `the end of the helper in ${job}` });
  }

  // The helper's failure box: it appears once the app has gone; closing it lets the
  // helper end.
  async closeFailureBox(job, timeoutMs = 90000) {
    const seen = new Map();
    await waitUntil(() => {
      if (!this.helperRunning(job)) return true;
      for (const { pid } of processesUnder(job)) {
        const boxes = xdotool('search', '--all', '--onlyvisible', '--pid', String(pid), '--name', '^Quillmoor$');
        for (const id of boxes ? boxes.split('\n') : []) {
          // The box's OK button takes Return; a box that ignores it is destroyed.
          const tries = (seen.get(id) ?? 0) + 1;
          seen.set(id, tries);
          try {
            if (tries < 20) {
              xdotool('windowfocus', id);
              xdotool('key', '--clearmodifiers', 'Return');
            } else {
              xdotool('windowclose', id);
            }
          } catch { /* already gone */ }
        }
      }
      return false;
    }, { timeoutMs, what: 'the helper to end after its failure box' });
  }

  // A running copy of the installed program that was not started by the test.
  runningInstalled() {
    return processesUnder(this.folder).filter(({ exe }) => exe === this.installed);
  }

  async waitForWindow(title, timeoutMs = 90000) {
    return waitUntil(() => {
      for (const { pid } of this.runningInstalled()) {
        const found = xdotool('search', '--all', '--onlyvisible', '--pid', String(pid), '--name', `^${title}$`);
        if (found) return pid;
      }
      return null;
    }, { timeoutMs, what: `a window "${title}" of the installed program` });
  }

  // Ends every process that runs from this app's folders.
  async stopAll() {
    for (let round = 0; round < 50; round++) {
      const left = processesUnder(this.root);
      if (!left.length) return;
      for (const { pid } of left) {
        try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
      }
      await sleep(100);
    }
  }

  async remove() {
    await this.stopAll();
    rmSync(this.root, { recursive: true, force: true });
  }
}

// A full update that must succeed: the app hands off and exits with 0, the helper
// swaps and confirms, the new version runs with its window.
export async function updateSucceeds(app, assert) {
  const before = app.jobs();
  const { exited } = app.launch();
  await app.clickInstall();
  const { code, stderr } = await exited;
  assert.equal(code, 0, stderr);
  const job = await app.job({ before });
  const error = join(job, 'update-error.txt');
  // The helper ends after the confirmation; a failure shows up as its text at once.
  await waitUntil(() => existsSync(error) || !app.helperRunning(job), { timeoutMs: 90000, what: `the end of the helper in ${job}` });
  assert.ok(!existsSync(error), existsSync(error) ? readFileSync(error, 'utf8') : '');
  const receipt = JSON.parse(readFileSync(join(job, 'startup-ok.json'), 'utf8'));
  assert.equal(receipt.version, '0.2.13');
  assert.equal(receipt.executable, app.installed);
  assert.ok(!existsSync(join(job, 'release')), 'the release is removed');
  const jobName = job.split('/').pop();
  assert.deepEqual(app.appFolder().filter((n) => n.includes(jobName)), [], 'no staged or previous copy is left');
  assert.equal(sha256(app.installed), NEW_SHA);
  assert.equal(await app.waitForWindow('Quillmoor 0.2.13'), receipt.processId);
  // The helper removed its own copy when the start was confirmed.
  assert.deepEqual(readdirSync(job).sort(), ['apply.json', 'helper-ready', 'startup-ok.json']);
  return { job, receipt };
}
