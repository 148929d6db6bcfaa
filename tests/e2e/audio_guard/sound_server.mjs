// A private PulseAudio sound server for one test file: a null output, the role cork
// and role ducking modules triggered by "phone", and a socket in a temporary folder.
// Also a "music" player on it and a meter for one stream's real output.
import { spawn, execFile } from 'node:child_process';
import { mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Readable } from 'node:stream';
import { promisify } from 'node:util';

import { waitUntil } from '../harness.mjs';

const run = promisify(execFile);

export const RATE = 44100;
// A full-scale-ish sine's RMS level: amplitude 16000 / sqrt(2).
export const SINE_RMS = 16000 / Math.SQRT2;

export class SoundServer {
  static async start() {
    const server = new SoundServer();
    server.dir = mkdtempSync(join(tmpdir(), 'qm-e2e-pulse-'));
    const runtime = join(server.dir, 'run');
    mkdirSync(runtime, { mode: 0o700 });
    server.socket = join(server.dir, 'native');
    server.address = `unix:${server.socket}`;
    const script = join(server.dir, 'server.pa');
    writeFileSync(script, [
      'load-module module-null-sink sink_name=qm_null',
      `load-module module-native-protocol-unix auth-anonymous=1 socket=${server.socket}`,
      'load-module module-role-cork trigger_roles=phone',
      'load-module module-role-ducking trigger_roles=phone ducking_roles=any_role',
      'set-default-sink qm_null',
      '',
    ].join('\n'));
    // Everything the server and its clients would otherwise look for in the user's home.
    server.env = {
      PATH: process.env.PATH,
      HOME: server.dir,
      XDG_RUNTIME_DIR: runtime,
      XDG_CONFIG_HOME: join(server.dir, 'config'),
      PULSE_SERVER: server.address,
    };
    // As root the server warns that it is meant for a user session, and runs.
    server.process = spawn('pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1', '--use-pid-file=false',
      '--log-target=stderr', '-F', script], { env: server.env, stdio: ['ignore', 'ignore', 'pipe'] });
    server.log = '';
    server.process.stderr.on('data', (d) => (server.log += d));
    server.exited = new Promise((done) => server.process.once('exit', done));
    server.process.once('error', (error) => (server.failed = error));
    try {
      await waitUntil(async () => {
        if (server.failed) throw server.failed;
        if (server.process.exitCode !== null) throw new Error(`pulseaudio exited: ${server.log}`);
        try {
          await server.pactl('info');
          return true;
        } catch {
          return false;
        }
      }, { what: 'the private sound server' });
    } catch (error) {
      await server.stop();
      throw error;
    }
    return server;
  }

  async pactl(...args) {
    const { stdout } = await run('pactl', args, { env: this.env });
    return stdout;
  }

  async sinkInputs() {
    return JSON.parse(await this.pactl('-f', 'json', 'list', 'sink-inputs'));
  }

  // Plays an endless sine with these stream properties; resolves once the stream is
  // heard, with its index and a stop function.
  async play(properties, extraEnv = {}) {
    const args = ['--playback', '--raw', '--format=s16le', `--rate=${RATE}`, '--channels=1'];
    for (const [key, value] of Object.entries(properties)) args.push(`--property=${key}=${value}`);
    const player = spawn('pacat', args, { env: { ...this.env, ...extraEnv }, stdio: ['pipe', 'ignore', 'ignore'] });
    let phase = 0;
    const sine = new Readable({
      read() {
        const samples = RATE / 10;
        const chunk = Buffer.alloc(samples * 2);
        for (let i = 0; i < samples; i++, phase++) {
          chunk.writeInt16LE(Math.round(16000 * Math.sin((2 * Math.PI * 440 * phase) / RATE)), i * 2);
        }
        this.push(chunk);
      },
    });
    sine.pipe(player.stdin);
    player.stdin.on('error', () => {});
    const exited = new Promise((done) => player.once('exit', done));
    const pid = String(player.pid);
    const stream = await waitUntil(async () => (await this.sinkInputs())
      .find((input) => input.properties['application.process.id'] === pid), { what: 'the player stream' });
    const stop = async () => {
      sine.unpipe();
      player.kill('SIGTERM');
      await exited;
    };
    try {
      await waitUntil(async () => (await this.level(stream.index)) > 0, { timeoutMs: 30000, what: 'the player to be heard' });
    } catch (error) {
      await stop();
      throw error;
    }
    return { index: stream.index, stop };
  }

  // The RMS level of what one stream really plays (after corking and ducking) over its
  // last second of a recording of 1.3 s.
  async level(index) {
    const recorder = spawn('parec', [`--monitor-stream=${index}`, '--raw', '--format=s16le', `--rate=${RATE}`,
      '--channels=1', '--latency-msec=20'], { env: this.env, stdio: ['ignore', 'pipe', 'ignore'] });
    const exited = new Promise((done) => recorder.once('exit', done));
    const chunks = [];
    let bytes = 0;
    recorder.stdout.on('data', (chunk) => {
      chunks.push(chunk);
      bytes += chunk.length;
    });
    try {
      // A corked stream gives no samples at all; the wait ends then too.
      await waitUntil(() => bytes >= RATE * 2.6 || recorder.exitCode !== null, { timeoutMs: 5000, what: 'a recording' })
        .catch(() => {});
    } finally {
      recorder.kill('SIGTERM');
      await exited;
    }
    const data = Buffer.concat(chunks);
    // The recording may start with silence before the stream's data reaches it.
    const count = Math.floor(data.length / 2);
    const first = Math.max(0, count - RATE);
    let sum = 0;
    for (let i = first; i < count; i++) sum += data.readInt16LE(i * 2) ** 2;
    return count > first ? Math.sqrt(sum / (count - first)) : 0;
  }

  async stop() {
    if (this.process.exitCode === null && this.process.signalCode === null && !this.failed) {
      this.process.kill('SIGTERM');
      const timer = setTimeout(() => this.process.kill('SIGKILL'), 5000);
      await this.exited;
      clearTimeout(timer);
    }
    rmSync(this.dir, { recursive: true, force: true });
  }
}

// The process and all its descendants, from /proc.
export function processTree(root) {
  const parents = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      parents.set(Number(name), parent);
    } catch {
      // ended while listed
    }
  }
  const tree = new Set([root]);
  for (let grew = true; grew;) {
    grew = false;
    for (const [pid, parent] of parents) {
      if (tree.has(parent) && !tree.has(pid)) {
        tree.add(pid);
        grew = true;
      }
    }
  }
  return tree;
}
