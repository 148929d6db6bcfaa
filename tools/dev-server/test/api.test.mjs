import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { connect, httpsRequest, startServer } from './helpers.mjs';

const ALLOWED = ['qmapp://localhost', 'https://qmapp.localhost', 'http://127.0.0.1:5173', 'http://127.0.0.1'];
const REFUSED = [
  'https://evil.example', 'http://localhost:5173', 'http://127.0.0.1.evil.example', 'https://127.0.0.1:5173',
  'http://127.0.0.1:99999', 'qmapp://localhost.evil', 'https://qmapp.localhost:8443', 'null',
];

function postFeedback(server, body, headers = {}) {
  return httpsRequest(server, '/api/feedback', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', ...headers },
    body: typeof body === 'string' ? body : JSON.stringify(body),
  });
}

async function storedFeedback(server) {
  const text = await readFile(join(server.profile, 'feedback.jsonl'), 'utf8').catch(() => '');
  return text.split('\n').filter(Boolean).map((line) => JSON.parse(line));
}

describe('HTTP API of a mesh server', () => {
  let server;
  before(async () => { server = await startServer(); });
  after(async () => { await server.stop(); });

  test('/api/rtc-config selects the mesh with no ICE servers by default, uncached', async () => {
    const res = await httpsRequest(server, '/api/rtc-config');
    assert.equal(res.status, 200);
    assert.deepEqual(res.json(), { mediaTransport: 'mesh', iceServers: [] });
    assert.match(res.headers['content-type'], /^application\/json/);
    assert.equal(res.headers['cache-control'], 'no-store');
    assert.equal((await httpsRequest(server, '/api/rtc-config', { method: 'POST', body: '{}' })).status, 405);
  });

  test('/api/feedback stores the text once per submissionId and nothing about the sender', async () => {
    const id = randomUUID();
    const first = await postFeedback(server, { text: '  Добавить горячую клавишу  ', submissionId: id });
    assert.equal(first.status, 200);
    assert.equal(first.json().ok, true);
    const retry = await postFeedback(server, { text: 'Добавить горячую клавишу', submissionId: id });
    assert.equal(retry.status, 200);
    assert.deepEqual(retry.json(), { ok: true, duplicate: true });
    await postFeedback(server, { text: 'Тёмная тема', submissionId: randomUUID() });

    const stored = await storedFeedback(server);
    assert.deepEqual(stored.map((e) => e.text), ['Добавить горячую клавишу', 'Тёмная тема']);
    assert.deepEqual(Object.keys(stored[0]).sort(), ['receivedAt', 'submissionId', 'text']);
    assert.equal(stored[0].submissionId, id);
  });

  test('duplicates sent at the same moment are stored once', async () => {
    const id = randomUUID();
    const answers = await Promise.all([1, 2, 3].map(() => postFeedback(server, { text: 'Одна и та же идея', submissionId: id })));
    assert.ok(answers.every((r) => r.status === 200 && r.json().ok === true));
    assert.equal((await storedFeedback(server)).filter((e) => e.submissionId === id).length, 1);
  });

  test('/api/feedback refuses bad submissions with an error text and stores nothing', async () => {
    const before = (await storedFeedback(server)).length;
    const cases = [
      [{ text: '', submissionId: randomUUID() }, 400],
      [{ text: '   ', submissionId: randomUUID() }, 400],
      [{ text: 'x'.repeat(2001), submissionId: randomUUID() }, 400],
      [{ text: 42, submissionId: randomUUID() }, 400],
      [{ text: 'ok' }, 400],
      [{ text: 'ok', submissionId: '../../etc' }, 400],
      [{ text: 'ok', submissionId: 7 }, 400],
      [[{ text: 'ok' }], 400],
      ['{"text":', 400],
      [JSON.stringify({ text: 'x'.repeat(20_000), submissionId: randomUUID() }), 413],
    ];
    for (const [body, status] of cases) {
      const res = await postFeedback(server, body);
      assert.equal(res.status, status, JSON.stringify(body).slice(0, 60));
      assert.equal(res.json().ok, false);
      assert.equal(typeof res.json().error, 'string');
    }
    const plain = await httpsRequest(server, '/api/feedback', { method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: '{"text":"a","submissionId":"12345678"}' });
    assert.equal(plain.status, 415);
    const longest = await postFeedback(server, { text: 'я'.repeat(2000), submissionId: randomUUID() });
    assert.equal(longest.status, 200, '2000 characters are accepted');
    assert.equal((await storedFeedback(server)).length, before + 1);
  });

  test('CORS: the client origins are allowed on /api, every other origin is refused', async () => {
    for (const origin of ALLOWED) {
      const res = await httpsRequest(server, '/api/rtc-config', { headers: { Origin: origin } });
      assert.equal(res.status, 200, origin);
      assert.equal(res.headers['access-control-allow-origin'], origin, origin);
      const preflight = await httpsRequest(server, '/api/feedback', {
        method: 'OPTIONS',
        headers: { Origin: origin, 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': 'content-type' },
      });
      assert.equal(preflight.status, 204, origin);
      assert.equal(preflight.headers['access-control-allow-origin'], origin);
      assert.match(preflight.headers['access-control-allow-methods'], /POST/);
      assert.match(preflight.headers['access-control-allow-headers'], /Content-Type/i);
    }
    for (const origin of REFUSED) {
      const get = await httpsRequest(server, '/api/rtc-config', { headers: { Origin: origin } });
      assert.equal(get.status, 403, origin);
      assert.equal(get.headers['access-control-allow-origin'], undefined, origin);
      const preflight = await httpsRequest(server, '/api/feedback', { method: 'OPTIONS', headers: { Origin: origin, 'Access-Control-Request-Method': 'POST' } });
      assert.equal(preflight.status, 403, origin);
      const post = await postFeedback(server, { text: 'чужой сайт', submissionId: randomUUID() }, { Origin: origin });
      assert.equal(post.status, 403, origin);
    }
    assert.ok(!(await storedFeedback(server)).some((e) => e.text === 'чужой сайт'));
  });

  test('CORS: Socket.IO accepts the client origins on both transports and refuses others', async () => {
    for (const transports of [['websocket'], ['polling']]) {
      for (const origin of ALLOWED) {
        const s = await connect(server, { origin, transports });
        assert.ok(s.connected, `${origin} ${transports}`);
        s.disconnect();
      }
      for (const origin of ['https://evil.example', 'http://localhost:3000', 'null']) {
        await assert.rejects(connect(server, { origin, transports }), undefined, `${origin} ${transports}`);
      }
    }
    const polling = await httpsRequest(server, '/socket.io/?EIO=4&transport=polling', { headers: { Origin: 'https://qmapp.localhost' } });
    assert.equal(polling.headers['access-control-allow-origin'], 'https://qmapp.localhost');
    const evil = await httpsRequest(server, '/socket.io/?EIO=4&transport=polling', { headers: { Origin: 'https://evil.example' } });
    assert.equal(evil.status, 403);
    assert.equal(evil.headers['access-control-allow-origin'], undefined);
  });
});

describe('HTTP API options', () => {
  test('--ice-servers is returned as given', async () => {
    const ice = [{ urls: ['stun:127.0.0.1:3478'] }, { urls: 'turn:127.0.0.1:3478', username: 'u', credential: 'c' }];
    const server = await startServer({ args: ['--ice-servers', JSON.stringify(ice)] });
    try {
      assert.deepEqual((await httpsRequest(server, '/api/rtc-config')).json(), { mediaTransport: 'mesh', iceServers: ice });
    } finally {
      await server.stop();
    }
  });
});
