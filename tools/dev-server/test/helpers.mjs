// Shared test fixture: the real server as a child process on loopback, and
// real Socket.IO clients talking to it.
import { spawn } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { request } from 'node:https';
import { tmpdir } from 'node:os';
import { dirname, join as joinPath } from 'node:path';
import { fileURLToPath } from 'node:url';
import { io as ioClient } from 'socket.io-client';

const SERVER = joinPath(dirname(fileURLToPath(import.meta.url)), '..', 'server.mjs');
const WAIT_MS = 5000;

export async function makeTempDir(prefix = 'qm-dev-test-') {
  return mkdtemp(joinPath(tmpdir(), prefix));
}

// Starts server.mjs and resolves once it prints its listening line.
export async function startServer({ args = [], env = {}, profile } = {}) {
  const ownProfile = profile === undefined;
  const dir = ownProfile ? await makeTempDir() : profile;
  const child = spawn(process.execPath, [SERVER, '--port', '0', '--profile', dir, ...args], {
    env: { PATH: process.env.PATH, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stdout.setEncoding('utf8').on('data', (d) => { stdout += d; });
  child.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));

  const line = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`server did not start: ${stderr}`)), 60_000);
    // With --media-server a "media" line comes first.
    const check = () => {
      const found = /^(listening .*)\n/m.exec(stdout) ?? (/^(?!media )(.*)\n/m.exec(stdout));
      if (found) {
        clearTimeout(timer);
        resolve(found[1]);
      }
    };
    child.stdout.on('data', check);
    exited.then(({ code }) => {
      clearTimeout(timer);
      reject(new Error(`server exited with ${code}: ${stderr}`));
    });
  });
  const match = /^listening (https:\/\/127\.0\.0\.1:([0-9]+)) spki=([A-Za-z0-9+/]{43}=)$/.exec(line);
  if (!match) throw new Error(`unexpected listening line: ${line}`);
  const ca = await readFile(joinPath(dir, 'cert.pem'), 'utf8');

  const server = {
    origin: match[1],
    port: Number(match[2]),
    spki: match[3],
    line,
    profile: dir,
    ca,
    child,
    exited,
    get stdout() { return stdout; },
    get stderr() { return stderr; },
    clients: [],
    async stop({ keepProfile = false } = {}) {
      for (const client of server.clients) client.disconnect();
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      const result = await exited;
      if (ownProfile && !keepProfile) await rm(dir, { recursive: true, force: true });
      return result;
    },
  };
  return server;
}

// Connects a client and records what the server pushes from the first moment.
export async function connect(server, { token = null, protocol = 'device-v1', origin, transports = ['websocket'] } = {}) {
  const socket = ioClient(server.origin, {
    autoConnect: false,
    reconnection: false,
    transports,
    ca: server.ca,
    auth: { clientToken: token, moderationProtocol: protocol },
    ...(origin ? { extraHeaders: { Origin: origin } } : {}),
  });
  const seen = {};
  socket.onAny((event, ...args) => {
    (seen[event] ??= []).push(args[0]);
  });
  socket.seen = seen;
  server.clients.push(socket);
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('connect timed out')), WAIT_MS);
    socket.once('connect', () => { clearTimeout(timer); resolve(); });
    socket.once('connect_error', (error) => { clearTimeout(timer); reject(error); });
    socket.connect();
  });
  return socket;
}

// Resolves with the next payload of `event` that satisfies `accept`, counting
// payloads already received but not yet consumed by an earlier wait.
export function next(socket, event, accept = () => true) {
  socket.consumed ??= {};
  const list = (socket.seen[event] ??= []);
  const from = socket.consumed[event] ?? 0;
  for (let i = from; i < list.length; i += 1) {
    if (accept(list[i])) {
      socket.consumed[event] = i + 1;
      return Promise.resolve(list[i]);
    }
  }
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      socket.offAny(listener);
      reject(new Error(`no ${event} within ${WAIT_MS} ms`));
    }, WAIT_MS);
    const listener = (name, payload) => {
      if (name !== event) return;
      const index = list.lastIndexOf(payload);
      if (!accept(payload)) return;
      clearTimeout(timer);
      socket.offAny(listener);
      socket.consumed[event] = index + 1;
      resolve(payload);
    };
    socket.onAny(listener);
  });
}

export function call(socket, event, ...args) {
  return socket.timeout(WAIT_MS).emitWithAck(event, ...args);
}

// A round trip on the same connection: everything the server sent to this
// client before the pong has arrived once this resolves.
export async function settle(socket) {
  await call(socket, 'connection:ping');
}

export async function join(socket, roomId, name, extra = {}) {
  return call(socket, 'room:join', { name, roomId, muted: false, mediaProtocol: 'sfu-v1', screenAudioSupported: true, ...extra });
}

// One HTTPS request to the server; resolves with status, headers and body text.
export function httpsRequest(server, path, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = request(`${server.origin}${path}`, { method, headers, ca: server.ca }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text, json: () => JSON.parse(text) }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}
