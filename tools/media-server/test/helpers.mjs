// Shared by the media server's tests: a server started in-process on a fresh
// certificate, and grants made the way the development voice server makes them.
import { mkdtemp, rm } from 'node:fs/promises';
import { request } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import {
  JoinRequest, LeaveRequest, SignalRequest, SignalResponse, WrappedJoinRequest, WrappedJoinRequest_Compression,
} from '@livekit/protocol';
import WebSocket from 'ws';
import { createCertificate } from '../../dev-server/lib/cert.mjs';
import { createMediaToken } from '../../dev-server/lib/livekit.mjs';
import { startMediaServer } from '../lib/server.mjs';

export const API_KEY = 'quillmoor-test-key';
export const SECRET = 'a-secret-only-the-tests-know';

export async function startTestServer(options = {}) {
  const profile = await mkdtemp(join(tmpdir(), 'qm-media-test-'));
  const { key, cert, spki } = await createCertificate(profile);
  const logs = [];
  const server = await startMediaServer({
    key, cert, apiKey: API_KEY, secret: SECRET, log: (line) => logs.push(line), ...options,
  });
  return {
    ...server,
    cert,
    spki,
    logs,
    async stop() {
      await server.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

export function grant({ peerId = 'peer1', name = 'Аня', roomId = 'room-1', secret = SECRET, apiKey = API_KEY } = {}) {
  return createMediaToken({ apiKey, secret }, { peerId, name, roomId });
}

// One request to the control interface; resolves with { status, body }.
export function control(server, method, path, body, token = server.controlToken) {
  return new Promise((resolve, reject) => {
    const req = request({
      host: '127.0.0.1', port: server.port, path: `/control/${path}`, method, ca: server.cert,
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    }, (res) => {
      let text = '';
      res.on('data', (chunk) => { text += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, body: text }));
    });
    req.on('error', reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

// The `join_request` query field of a single-connection join, as livekit-client
// writes it: a gzipped JoinRequest in a WrappedJoinRequest, base64url.
export function joinRequestQuery(fields = {}) {
  const wrapped = new WrappedJoinRequest({
    joinRequest: gzipSync(new JoinRequest(fields).toBinary()),
    compression: WrappedJoinRequest_Compression.GZIP,
  });
  return `&join_request=${Buffer.from(wrapped.toBinary()).toString('base64url')}`;
}

// A signalling client of `server`: collects the server's messages in order. A
// non-empty token goes in the query; `authorization` is sent as that header.
export function signal(server, token, path = '/rtc', query = '', { authorization } = {}) {
  const tokenQuery = token ? `access_token=${encodeURIComponent(token)}` : '';
  const headers = authorization === undefined ? {} : { Authorization: authorization };
  const ws = new WebSocket(`wss://127.0.0.1:${server.port}${path}?${tokenQuery}${query}`, { ca: server.cert, headers });
  const messages = [];
  const waiters = [];
  ws.on('message', (data) => {
    messages.push(SignalResponse.fromBinary(new Uint8Array(data)).message);
    for (const w of [...waiters]) w();
  });
  const closed = new Promise((resolve) => ws.on('close', (code, reason) => resolve({ code, reason: String(reason) })));
  const failed = new Promise((resolve) => ws.on('unexpected-response', (req, res) => resolve(res.statusCode)));
  ws.on('error', () => undefined);
  return {
    ws,
    messages,
    closed,
    failed,
    send(message) {
      ws.send(new SignalRequest({ message }).toBinary());
    },
    leave() {
      if (ws.readyState === WebSocket.OPEN) ws.send(new SignalRequest({ message: { case: 'leave', value: new LeaveRequest({}) } }).toBinary());
    },
    next(kind, match = () => true) {
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no ${kind} message`)), 10_000);
        const look = () => {
          const index = messages.findIndex((m) => m.case === kind && match(m.value));
          if (index < 0) return;
          const [found] = messages.splice(index, 1);
          clearTimeout(timer);
          waiters.splice(waiters.indexOf(look), 1);
          resolve(found.value);
        };
        waiters.push(look);
        look();
      });
    },
  };
}
