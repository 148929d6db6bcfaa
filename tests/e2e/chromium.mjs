// The other side of a room: the development voice server, the local asset host
// serving the web client over loopback HTTP, and Debian's Chromium driven over
// the same page session as the executable.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

import { PageSession } from './cdp.mjs';
import { buildDir, freePort, waitUntil } from './harness.mjs';

export const CHROMIUM = process.env.QM_CHROMIUM ?? '/usr/bin/chromium';
const DEV_SERVER = resolve(new URL('.', import.meta.url).pathname, '../../tools/dev-server/server.mjs');
const ASSET_SERVER = join(buildDir, 'desktop', 'local_asset_server');

// Spawns a program that announces itself with one stdout line; resolves with the
// match of `pattern` and a stop function.
function startAnnounced(command, args, pattern, { env = process.env, what }) {
  const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], env });
  child.stderr.resume();
  const exited = new Promise((done) => child.once('exit', done));
  const stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
    await exited;
    clearTimeout(timer);
  };
  return new Promise((done, reject) => {
    let output = '';
    const fail = (error) => {
      clearTimeout(timer);
      child.kill('SIGKILL');
      reject(error);
    };
    const timer = setTimeout(() => fail(new Error(`${what} did not report its address`)), 30000);
    const early = (code) => fail(new Error(`${what} exited with ${code}`));
    child.once('error', fail);
    child.once('exit', early);
    child.stdout.on('data', (chunk) => {
      output += chunk;
      const match = pattern.exec(output);
      if (!match) return;
      clearTimeout(timer);
      child.off('exit', early);
      child.stdout.resume();
      done({ match, stop });
    });
  });
}

// The development voice server in a private profile (removed on stop).
export async function startVoiceServer() {
  const profile = mkdtempSync(join(tmpdir(), 'qm-e2e-voice-'));
  try {
    const { match, stop } = await startAnnounced(process.execPath, [DEV_SERVER, '--port', '0', '--profile', profile],
      /^listening (https:\/\/127\.0\.0\.1:\d+) spki=(\S+)\s*$/m, { what: 'the voice server' });
    return {
      origin: match[1],
      spki: match[2],
      async stop() {
        await stop();
        rmSync(profile, { recursive: true, force: true });
      },
    };
  } catch (error) {
    rmSync(profile, { recursive: true, force: true });
    throw error;
  }
}

// The executable's local host over loopback HTTP, pointed at `serverUrl`.
export async function startAssetServer(serverUrl) {
  const { match, stop } = await startAnnounced(ASSET_SERVER, ['--port', '0', '--server-url', serverUrl],
    /^listening (http:\/\/127\.0\.0\.1:\d+)\s*$/m, { what: 'the asset server' });
  return { url: match[1], stop };
}

export class Chromium {
  // Starts a headless Chromium trusting exactly the key `spki`, with a fake
  // microphone granted without a prompt and every host but loopback unresolvable.
  static async start({ spki }) {
    const browser = new Chromium();
    browser.profile = mkdtempSync(join(tmpdir(), 'qm-e2e-chromium-'));
    browser.port = await freePort();
    browser.process = spawn(CHROMIUM, [
      '--headless=new',
      `--remote-debugging-port=${browser.port}`,
      `--user-data-dir=${browser.profile}`,
      '--no-sandbox',
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--use-fake-ui-for-media-stream',
      '--use-fake-device-for-media-stream',
      `--ignore-certificate-errors-spki-list=${spki}`,
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
      '--autoplay-policy=no-user-gesture-required',
      '--window-size=1280,800',
      'about:blank',
    ], { stdio: 'ignore', detached: true });
    browser.failed = null;
    browser.exited = new Promise((done) => {
      browser.process.once('exit', done);
      browser.process.once('error', (error) => {
        browser.failed = error;
        done();
      });
    });
    return browser;
  }

  // A session on the first page target.
  async page() {
    if (this.failed) throw this.failed;
    if (!this.session) this.session = await PageSession.connect(this.port);
    return this.session;
  }

  // Ends the whole browser (its process group) and removes its profile.
  async stop() {
    this.session?.close();
    if (!this.failed && this.process.exitCode === null && this.process.signalCode === null) {
      const group = -this.process.pid;
      try { process.kill(group, 'SIGTERM'); } catch { /* already gone */ }
      const timer = setTimeout(() => {
        try { process.kill(group, 'SIGKILL'); } catch { /* already gone */ }
      }, 5000);
      await this.exited;
      clearTimeout(timer);
    }
    await waitUntil(() => {
      try {
        rmSync(this.profile, { recursive: true, force: true });
        return true;
      } catch {
        return false;
      }
    }, { timeoutMs: 5000, what: 'the Chromium profile to be removed' });
  }
}
