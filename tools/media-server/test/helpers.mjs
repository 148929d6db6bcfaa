// Shared by the media server's tests: a server started in-process on a fresh
// certificate, and grants made the way the development voice server makes them.
import { mkdtemp, rm } from 'node:fs/promises';
import { request } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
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
