import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHmac } from 'node:crypto';
import { chmod, rm, writeFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { httpsRequest, makeTempDir, startServer } from './helpers.mjs';
import { TURN_CREDENTIAL_LIFETIME_S, turnCredential } from '../lib/turn.mjs';

const SERVER = join(dirname(fileURLToPath(import.meta.url)), '..', 'server.mjs');
const SECRET = 'shared-turn-secret-for-tests-0123456789';

async function secretFile(dir, name, text, mode) {
  const path = join(dir, name);
  await writeFile(path, text);
  await chmod(path, mode);
  return path;
}

test('the credential is coturn\'s REST form: "EXPIRY:PEER" and base64 HMAC-SHA1 of it under the secret', () => {
  // Worked out by hand with `printf %s 1700021600:alice | openssl dgst -sha1 -hmac north -binary | base64`.
  assert.deepEqual(turnCredential('north', { peer: 'alice', nowMs: 1_700_000_000_000, lifetimeS: 21_600 }), {
    username: '1700021600:alice',
    credential: 'aonDLPDw0TXo+i6Ds/clXYd7Cs8=',
  });
});

test('with a TURN server, every /api/rtc-config answer adds it with a fresh time-limited credential; the secret stays inside', async () => {
  const dir = await makeTempDir();
  const file = await secretFile(dir, 'turn-secret', `${SECRET}\n`, 0o600);
  const server = await startServer({
    args: ['--turn-url', 'turn:192.0.2.10:3478', '--turn-secret-file', file, '--ice-servers', '[{"urls":"stun:192.0.2.10:3478"}]'],
  });
  try {
    const answers = [];
    for (let i = 0; i < 2; i += 1) {
      const before = Math.floor(Date.now() / 1000);
      const res = await httpsRequest(server, '/api/rtc-config', { headers: { Origin: 'https://qmapp.localhost' } });
      assert.equal(res.status, 200);
      assert.equal(res.headers['cache-control'], 'no-store');
      assert.ok(!res.text.includes(SECRET), 'the secret is not in the answer');
      const body = res.json();
      assert.equal(body.mediaTransport, 'mesh');
      assert.deepEqual(body.iceServers[0], { urls: 'stun:192.0.2.10:3478' });
      const turn = body.iceServers[1];
      assert.deepEqual(Object.keys(turn).sort(), ['credential', 'urls', 'username']);
      assert.equal(turn.urls, 'turn:192.0.2.10:3478');
      const [expiry, peer, ...rest] = turn.username.split(':');
      assert.deepEqual(rest, []);
      assert.match(peer, /^quillmoor-[0-9a-f]{12}$/);
      const lifetime = Number(expiry) - before;
      assert.ok(lifetime >= TURN_CREDENTIAL_LIFETIME_S && lifetime <= TURN_CREDENTIAL_LIFETIME_S + 5, `lifetime ${lifetime} s`);
      assert.equal(turn.credential, createHmac('sha1', SECRET).update(turn.username).digest('base64'));
      answers.push(turn.username);
    }
    assert.notEqual(answers[0], answers[1], 'each answer has its own user name');
  } finally {
    await server.stop({ keepProfile: true });
    assert.ok(!server.stdout.includes(SECRET) && !server.stderr.includes(SECRET), 'the secret is never printed');
    assert.match(server.stderr, /TURN turn:192\.0\.2\.10:3478/);
    await rm(server.profile, { recursive: true, force: true });
    await rm(dir, { recursive: true, force: true });
  }
});

test('without a TURN server the ICE list is exactly --ice-servers', async () => {
  const server = await startServer({ args: ['--ice-servers', '[{"urls":"stun:192.0.2.10:3478"}]'] });
  try {
    const res = await httpsRequest(server, '/api/rtc-config');
    assert.deepEqual(res.json(), { mediaTransport: 'mesh', iceServers: [{ urls: 'stun:192.0.2.10:3478' }] });
  } finally {
    await server.stop();
  }
});

test('TURN options that cannot work are refused with exit code 2, without showing the secret', async () => {
  const dir = await makeTempDir();
  const good = await secretFile(dir, 'good', `${SECRET}\n`, 0o600);
  const shared = await secretFile(dir, 'shared', `${SECRET}\n`, 0o644);
  const groupReadable = await secretFile(dir, 'group', `${SECRET}\n`, 0o640);
  const short = await secretFile(dir, 'short', 'too-short\n', 0o600);
  const empty = await secretFile(dir, 'empty', '\n', 0o600);
  const cases = [
    [['--turn-url', 'turn:192.0.2.10:3478'], /needs --turn-secret-file/],
    [['--turn-secret-file', good], /--turn-url must be/],
    [['--turn-url', 'stun:192.0.2.10:3478', '--turn-secret-file', good], /--turn-url must be/],
    [['--turn-url', 'turn:192.0.2.10:99999', '--turn-secret-file', good], /--turn-url must be/],
    [['--turn-url', 'turn:user@192.0.2.10', '--turn-secret-file', good], /--turn-url must be/],
    [['--turn-url', 'turn:192.0.2.10', '--turn-secret-file', join(dir, 'missing')], /cannot read the TURN secret file: ENOENT/],
    [['--turn-url', 'turn:192.0.2.10', '--turn-secret-file', shared], /owner only \(chmod 600\)/],
    [['--turn-url', 'turn:192.0.2.10', '--turn-secret-file', groupReadable], /owner only/],
    [['--turn-url', 'turn:192.0.2.10', '--turn-secret-file', short], /at least 16 characters/],
    [['--turn-url', 'turn:192.0.2.10', '--turn-secret-file', empty], /at least 16 characters/],
  ];
  await Promise.all(cases.map(async ([args, reason]) => {
    const child = spawn(process.execPath, [SERVER, '--profile', dir, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (d) => { output += d; });
    child.stderr.on('data', (d) => { output += d; });
    const code = await new Promise((resolve) => child.on('close', resolve));
    assert.equal(code, 2, `${args.join(' ')}: exit code`);
    assert.match(output, reason, `${args.join(' ')}: reason`);
    assert.ok(!output.includes(SECRET) && !output.includes('too-short'), `${args.join(' ')}: no secret shown`);
  }));
  // Accepted forms of the URL.
  for (const url of ['turn:turn.example.org', 'turns:turn.example.org:5349?transport=tcp', 'turn:[2001:db8::1]:3478?transport=udp']) {
    const server = await startServer({ args: ['--turn-url', url, '--turn-secret-file', good] });
    const body = (await httpsRequest(server, '/api/rtc-config')).json();
    await server.stop();
    assert.equal(body.iceServers[0].urls, url);
  }
  await rm(dir, { recursive: true, force: true });
});
