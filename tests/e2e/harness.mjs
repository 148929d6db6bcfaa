// Starts the real executable with a private data root and reads it back.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, existsSync, readFileSync, realpathSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { PageSession } from './cdp.mjs';

export const buildDir = process.env.QM_BUILD_DIR;
if (!buildDir) throw new Error('QM_BUILD_DIR is not set (run through tests/e2e/run.sh)');
export const executable = join(buildDir, 'quillmoor');
export const artifacts = join(buildDir, 'e2e-artifacts');
export const TITLE = 'Quillmoor 0.2.12';

// Data roots of this file's shells. Tests read them after a shell has stopped, so
// they go when the test file's process ends.
const roots = [];
process.on('exit', () => {
  for (const root of roots) rmSync(root, { recursive: true, force: true });
});

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// How long one step may take on a loaded machine: with two cores shared by the
// engine, the voice server and Chromium pages, the engine was seen to take well over
// 15 s to start and opening the fake camera alone 5 s. The program's start (its
// receipt, main window and DevTools page) and its permission prompts wait this long.
export const LOADED_MS = 60000;

export async function waitUntil(check, { timeoutMs = 15000, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Asks a window to close as a window manager does (WM_DELETE_WINDOW).
export function closeWindow(window) {
  execFileSync(join(buildDir, 'close_window'), [String(window)]);
}

export function xdotool(...args) {
  try {
    return execFileSync('xdotool', args, { encoding: 'utf8' }).trim();
  } catch (error) {
    // "search" exits 1 when nothing matches.
    if (error.status === 1) return '';
    throw error;
  }
}

// Windows of one process whose title matches (a regex); visible ones only.
export function windowsOf(pid, pattern = '.') {
  const out = xdotool('search', '--all', '--onlyvisible', '--pid', String(pid), '--name', pattern);
  return out ? out.split('\n') : [];
}

// Focuses the main window and types keys through XTEST (real key codes).
export function pressKeys(window, ...keys) {
  xdotool('windowfocus', '--sync', window);
  xdotool('key', '--clearmodifiers', ...keys);
}

// A plain X client with a window of its own (xev), focused by xdotool; it prints
// the key events its window gets, so keys are seen to reach it. Stop it with
// `other.child.kill()`.
export async function otherWindow() {
  // Line-buffered: xev writes through stdio, which holds output to a pipe back.
  const child = spawn('stdbuf', ['-oL', 'xev', '-event', 'keyboard'], { stdio: ['ignore', 'pipe', 'ignore'] });
  const other = { child, output: '' };
  child.stdout.on('data', (d) => (other.output += d));
  other.id = await waitUntil(() => /Outer window is (0x[0-9a-f]+)/.exec(other.output)?.[1], { what: 'the other window' });
  await waitUntil(() => {
    try {
      xdotool('windowfocus', '--sync', String(Number(other.id)));
      return true;
    } catch {
      return false;
    }
  }, { what: 'the other window to take the focus' });
  return other;
}

// Answers the shell's permission prompt with a key: Return is "Разрешить" (the
// default button), Escape "Запретить". Repeated until the box has taken the keyboard
// focus and closed.
export async function answerPrompt(shell, key, what = 'the permission prompt') {
  const prompt = await shell.waitForWindow('^Quillmoor$', what, { timeoutMs: LOADED_MS });
  await waitUntil(async () => {
    if (!shell.windows('^Quillmoor$').length) return true;
    xdotool('windowfocus', '--sync', prompt);
    xdotool('key', key);
    await sleep(300);
    return false;
  }, { what: `${what} to close` });
}

// The environment of every copy of the program a test starts: the test's display,
// the engine's DevTools on `port` and private folders under `root` (`local` is
// LOCALAPPDATA, left unset when absent).
export function programEnv({ root, appdata, local, port }) {
  const env = {
    PATH: process.env.PATH,
    DISPLAY: process.env.DISPLAY,
    QTWEBENGINE_DISABLE_SANDBOX: '1',
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
    HOME: root,
    XDG_RUNTIME_DIR: root,
    APPDATA: appdata,
  };
  if (local) env.LOCALAPPDATA = local;
  return env;
}

export class Shell {
  // options: settings (text of settings.json), receipt (bool), hidden (bool),
  // env (extra variables; a null value removes one), local (bool: LOCALAPPDATA set)
  static async start(options = {}) {
    const shell = new Shell();
    await shell.launch(options);
    return shell;
  }

  // Starts the executable on a voice server ({ origin, spki } of startVoiceServer),
  // trusting its key, with fake media devices; `flags` are further engine switches.
  static onVoiceServer({ origin, spki }, { flags = '' } = {}) {
    return Shell.start({
      settings: `{\n  "serverUrl": "${origin}"\n}`,
      env: { QTWEBENGINE_CHROMIUM_FLAGS: `--ignore-certificate-errors-spki-list=${spki} --use-fake-device-for-media-stream ${flags}`.trim() },
    });
  }

  // root: the data root of an earlier shell, to start again on the same files.
  // prefix: a command that runs the executable (e.g. inside a network namespace).
  async launch({ settings, receipt = true, hidden = false, env = {}, local = true, root, prefix = [] } = {}) {
    this.root = root ?? mkdtempSync(join(tmpdir(), 'qm-e2e-'));
    if (!root) roots.push(this.root);
    this.local = join(this.root, 'local');
    this.appdata = join(this.root, 'app');
    this.job = join(this.local, 'Quillmoor', 'updates', 'job-1');
    mkdirSync(this.job, { recursive: true });
    mkdirSync(join(this.appdata, 'Quillmoor'), { recursive: true });
    this.settingsFile = join(this.appdata, 'Quillmoor', 'settings.json');
    if (settings !== undefined) writeFileSync(this.settingsFile, settings);
    this.receiptFile = join(this.job, 'startup-ok.json');
    this.port = await freePort();

    const childEnv = {
      ...programEnv({ root: this.root, appdata: this.appdata, local: local && this.local, port: this.port }),
      // The engine's log in the terminal, for the failure messages of the tests.
      QUILLMOOR_VERBOSE: '1',
    };
    if (receipt) childEnv.QUILLMOOR_UPDATE_RECEIPT = this.receiptFile;
    if (hidden) childEnv.QUILLMOOR_TEST_HIDDEN = '';
    for (const [name, value] of Object.entries(env)) {
      if (value === null) delete childEnv[name];
      else childEnv[name] = value;
    }
    this.stdout = '';
    this.stderr = '';
    this.process = prefix.length
      ? spawn(prefix[0], [...prefix.slice(1), executable], { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] })
      : spawn(executable, [], { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
    this.process.stdout.on('data', (d) => (this.stdout += d));
    this.process.stderr.on('data', (d) => (this.stderr += d));
    this.exited = new Promise((resolve) => this.process.once('exit', (code, signal) => resolve({ code, signal })));
  }

  receipt() {
    return existsSync(this.receiptFile) ? readFileSync(this.receiptFile, 'utf8') : null;
  }

  async waitForReceipt() {
    return waitUntil(() => this.receipt(), { timeoutMs: LOADED_MS, what: 'the start-up receipt (desktop_ready)' });
  }

  async page() {
    if (!this.session) this.session = await PageSession.connect(this.port, { timeoutMs: LOADED_MS });
    return this.session;
  }

  windows(pattern) {
    return windowsOf(this.process.pid, pattern);
  }

  async waitForWindow(pattern, what, { timeoutMs } = {}) {
    const [id] = await waitUntil(() => {
      const found = this.windows(pattern);
      return found.length ? found : null;
    }, { timeoutMs, what });
    return id;
  }

  mainWindow() {
    return this.waitForWindow(`^${TITLE}$`, 'the main window', { timeoutMs: LOADED_MS });
  }

  async stop() {
    this.session?.close();
    if (this.process.exitCode === null && this.process.signalCode === null) {
      this.process.kill('SIGTERM');
      const timer = setTimeout(() => this.process.kill('SIGKILL'), 5000);
      await this.exited;
      clearTimeout(timer);
    }
  }
}

export const executableRealPath = () => realpathSync(executable);
