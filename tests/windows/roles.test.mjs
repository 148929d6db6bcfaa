// The Windows executable's roles under Wine: the version, the health check, a
// windowed start without a display (it fails at the main window) and the
// update check against the loopback HTTPS update server, through WinHTTP, with the
// test CA trusted by the test build alone.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { UpdateServer } from '../e2e/update-server.mjs';
import { executable, nextExecutable, windowsPath, wine } from './wine.mjs';

test('--version and --update-healthcheck answer on standard output', async () => {
  assert.deepEqual(await wine(executable, ['--version', 'ignored']), { code: 0, stdout: '0.2.12\n', stderr: '' });
  assert.deepEqual(await wine(nextExecutable, ['--update-healthcheck']),
    { code: 0, stdout: 'Quillmoor 0.2.13\n', stderr: '' });
  const extra = await wine(executable, ['--update-healthcheck', 'extra']);
  assert.equal(extra.code, 1);
  assert.equal(extra.stdout, '');
});

// Without a display the main window cannot be made: the start fails there, with the
// window shell's text (window.test.mjs runs it on a display).
test('a windowed start without a display fails with its text and exit code 1', async () => {
  const started = await wine(executable, []);
  assert.equal(started.code, 1);
  assert.equal(started.stdout, '');
  assert.match(started.stderr, /^Quillmoor: Не удалось создать окно Quillmoor[.:].*\n$/);
});

describe('--check-updates against the loopback update server', () => {
  let server;
  let origin;
  let ca;
  before(async () => {
    server = await UpdateServer.start();
    // Wine's WinHTTP checks the name even for an address the certificate lists:
    // the server is reached by the name it also carries, localhost.
    origin = server.origin.replace('127.0.0.1', 'localhost');
    ca = windowsPath(server.ca);
  });
  after(() => server?.stop());

  // Signs and serves a description of `bytes` as version 0.2.13 at our origin.
  async function offer(bytes, platform = 'windows-x86_64') {
    await server.command({ cmd: 'reset' });
    const file = join(server.dir, 'release.exe');
    writeFileSync(file, bytes);
    const { createHash } = await import('node:crypto');
    const payload = {
      version: '0.2.13',
      notes: 'Исправления ошибок',
      publishedAt: '2025-01-01T00:00:00Z',
      url: `${origin}/updates/windows/quillmoor-0.2.13.exe`,
      sha256: createHash('sha256').update(bytes).digest('hex'),
      size: bytes.length,
      platform,
    };
    const payloadBase64 = Buffer.from(JSON.stringify(payload), 'utf8').toString('base64');
    const { signature } = await server.command({ cmd: 'sign', payloadBase64 });
    const description = { body: JSON.stringify({ payload: payloadBase64, signature }) };
    await server.command({ cmd: 'route', path: '/updates/windows/stable.json', answer: description });
    await server.command({ cmd: 'route', path: '/updates/windows/quillmoor-0.2.13.exe', answer: { file } });
    return { payload, description };
  }

  const check = (env) => wine(executable, ['--check-updates'],
    { env: { QUILLMOOR_TEST_UPDATE_ORIGIN: origin, QUILLMOOR_TEST_UPDATE_CA: ca, ...env } });

  test('finds the signed update and asks as Quillmoor', async () => {
    const { payload } = await offer(Buffer.from('MZ new version'));
    const checked = await check({});
    assert.equal(checked.stderr, '');
    assert.equal(checked.code, 0);
    const line = JSON.parse(checked.stdout);
    assert.equal(line.available.version, '0.2.13');
    assert.equal(line.available.sha256, payload.sha256);
    assert.equal(line.available.url, payload.url);
    const { requests } = await server.command({ cmd: 'requests' });
    assert.deepEqual(requests.map((r) => [r.path, r.userAgent, r.accept]),
      [['/updates/windows/stable.json', 'Quillmoor/0.2.12', '*/*']]);
  });

  test('follows up to ten redirects to the description, not eleven', async () => {
    const { description } = await offer(Buffer.from('MZ'));
    await server.command({ cmd: 'route', path: '/updates/windows/stable.json',
      answer: { ...description, redirects: 10 } });
    const checked = await check({});
    assert.equal(checked.code, 0, checked.stderr);
    assert.equal(JSON.parse(checked.stdout).available.version, '0.2.13');

    await server.command({ cmd: 'route', path: '/updates/windows/stable.json',
      answer: { ...description, redirects: 11 } });
    const tooMany = await check({});
    assert.equal(tooMany.code, 1);
    assert.match(tooMany.stderr, /слишком много перенаправлений/);
  });

  test('refuses a description for another platform, a missing one and an untrusted server', async () => {
    await offer(Buffer.from('MZ'), 'linux-x86_64');
    const wrongPlatform = await check({});
    assert.equal(wrongPlatform.code, 1);
    assert.equal(wrongPlatform.stdout, '');
    assert.match(wrongPlatform.stderr, /^Quillmoor: .+\n$/);

    await server.command({ cmd: 'reset' });
    const missing = await check({});
    assert.equal(missing.code, 1);
    assert.match(missing.stderr, /сервер ответил кодом HTTP 404/);

    // Without the test CA the server's certificate is not trusted: no request is answered.
    await offer(Buffer.from('MZ'));
    const untrusted = await check({ QUILLMOOR_TEST_UPDATE_CA: '' });
    assert.equal(untrusted.code, 1);
    assert.equal(untrusted.stdout, '');
    const { requests } = await server.command({ cmd: 'requests' });
    assert.deepEqual(requests, []);
  });
});
