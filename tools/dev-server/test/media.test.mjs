import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import { readdirSync, readFileSync } from 'node:fs';
import { readdir, readFile, rm } from 'node:fs/promises';
import { request } from 'node:https';
import { join } from 'node:path';
import { test } from 'node:test';
import { call, connect, httpsRequest, join as joinRoom, startServer } from './helpers.mjs';

const SECRET = 'media-server-secret-0a9f7c2e41b6';

function decodeJwt(token, secret) {
  const [header, claims, signature] = token.split('.');
  const expected = createHmac('sha256', secret).update(`${header}.${claims}`).digest('base64url');
  assert.equal(signature, expected, 'signed with the API secret');
  return {
    header: JSON.parse(Buffer.from(header, 'base64url').toString()),
    claims: JSON.parse(Buffer.from(claims, 'base64url').toString()),
  };
}

test('livekit mode selects the media server and grants a token bound to the peer id', async () => {
  const ice = [{ urls: 'turn:127.0.0.1:3478', username: 'u', credential: 'c' }];
  const server = await startServer({
    args: ['--mode', 'livekit', '--livekit-url', 'wss://media.example.org', '--livekit-api-key', 'APIdev', '--ice-servers', JSON.stringify(ice)],
    env: { QUILLMOOR_DEV_LIVEKIT_API_SECRET: SECRET },
  });
  try {
    assert.deepEqual((await httpsRequest(server, '/api/rtc-config')).json(), { mediaTransport: 'sfu', iceServers: ice });

    const a = await connect(server);
    const b = await connect(server);
    const ackA = await joinRoom(a, 'general', 'Аня');
    const ackB = await joinRoom(b, 'general', 'Борис');
    assert.equal(ackA.media.url, 'wss://media.example.org');
    assert.deepEqual(ackA.media.iceServers, ice);
    const { header, claims } = decodeJwt(ackA.media.token, SECRET);
    assert.equal(header.alg, 'HS256');
    assert.equal(claims.iss, 'APIdev');
    assert.equal(claims.sub.split(':')[0], a.id, 'identity before the first colon is the peer id');
    assert.ok(claims.sub.length > a.id.length + 1);
    assert.equal(claims.name, 'Аня');
    assert.equal(claims.video.roomJoin, true);
    assert.ok(claims.exp > Date.now() / 1000);
    const other = decodeJwt(ackB.media.token, SECRET).claims;
    assert.equal(other.video.room, claims.video.room, 'one media room per channel');
    assert.equal(other.sub.split(':')[0], b.id);

    const old = await connect(server);
    assert.deepEqual(await call(old, 'room:join', { name: 'Старик', roomId: 'general', muted: false }), {
      ok: false, error: 'Этот сервер работает через медиасервер. Обнови Quillmoor и попробуй снова.',
    });

    assert.ok(!server.stdout.includes(SECRET) && !server.stderr.includes(SECRET));
    for (const name of await readdir(server.profile)) {
      const data = await readFile(join(server.profile, name)).catch(() => Buffer.alloc(0));
      assert.ok(!data.includes(Buffer.from(SECRET)), name);
    }
  } finally {
    await server.stop();
  }
});

test('--media-server starts the test media server, grants its URL, and it accepts the grants', async () => {
  const server = await startServer({ args: ['--mode', 'livekit', '--media-server'] });
  try {
    const media = /^media (wss:\/\/127\.0\.0\.1:(\d+)) spki=(\S+) control=(\S+)$/m.exec(server.stdout);
    assert.ok(media, server.stdout);
    assert.ok(server.stdout.indexOf('media ') < server.stdout.indexOf('listening '), 'the media line comes first');
    const a = await connect(server);
    const ack = await joinRoom(a, 'general', 'Аня');
    assert.equal(ack.media.url, media[1]);
    const ca = await readFile(join(server.profile, 'media-server', 'cert.pem'), 'utf8');
    const validate = (token) => new Promise((resolve, reject) => {
      request({ host: '127.0.0.1', port: Number(media[2]), path: `/rtc/validate?access_token=${encodeURIComponent(token)}`, ca }, (res) => {
        res.resume();
        resolve(res.statusCode);
      }).on('error', reject).end();
    });
    assert.equal(await validate(ack.media.token), 200);
    assert.equal(await validate(`${ack.media.token.slice(0, -2)}AA`), 401);
  } finally {
    await server.stop({ keepProfile: true });
  }
  // The media server stops with the voice server.
  const pids = readdirSync('/proc').filter((p) => /^\d+$/.test(p));
  const children = pids.filter((p) => {
    try {
      return readFileSync(`/proc/${p}/cmdline`, 'utf8').includes(join(server.profile, 'media-server'));
    } catch {
      return false;
    }
  });
  await rm(server.profile, { recursive: true, force: true });
  assert.deepEqual(children, []);
});

test('--media-server needs livekit mode and replaces the --livekit-* options', async () => {
  for (const args of [['--media-server'], ['--mode', 'livekit', '--media-server', '--livekit-url', 'wss://x.example']]) {
    await assert.rejects(startServer({ args }), /server exited with 2/);
  }
});
