import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash, X509Certificate } from 'node:crypto';
import { readFile, rm, writeFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { httpsRequest, makeTempDir, startServer } from './helpers.mjs';

const SERVER = join(dirname(fileURLToPath(import.meta.url)), '..', 'server.mjs');

test('prints one listening line whose SPKI hash pins the certificate it serves', async () => {
  const server = await startServer();
  try {
    const certPem = await readFile(join(server.profile, 'cert.pem'), 'utf8');
    const x509 = new X509Certificate(certPem);
    const spkiDer = x509.publicKey.export({ type: 'spki', format: 'der' });
    assert.equal(server.spki, createHash('sha256').update(spkiDer).digest('base64'));
    assert.equal((await readFile(join(server.profile, 'spki.txt'), 'utf8')).trim(), server.spki);
    assert.ok(x509.checkIP('127.0.0.1'), 'certificate names 127.0.0.1');
    assert.notEqual(server.port, 0);

    // The certificate from the profile verifies the TLS connection for 127.0.0.1.
    const res = await httpsRequest(server, '/');
    assert.equal(res.status, 200);

    const result = await server.stop({ keepProfile: true });
    assert.deepEqual(result, { code: 0, signal: null }, 'SIGTERM stops cleanly');
    assert.equal(server.stdout, `${server.line}\n`, 'stdout holds exactly the listening line');
  } finally {
    await server.stop();
  }
});

test('a profile keeps its key across restarts; a new profile gets a new one', async () => {
  const profile = await makeTempDir();
  const first = await startServer({ profile });
  await first.stop();
  const second = await startServer({ profile });
  await second.stop();
  const other = await startServer();
  await other.stop();
  await rm(profile, { recursive: true, force: true });
  assert.equal(first.spki, second.spki);
  assert.notEqual(first.spki, other.spki);
});

test('SIGINT stops the server too', async () => {
  const server = await startServer();
  server.child.kill('SIGINT');
  assert.deepEqual(await server.exited, { code: 0, signal: null });
  await server.stop();
});

test('bad command lines are refused with exit code 2 and a reason', async () => {
  const dir = await makeTempDir();
  const emptyFile = join(dir, 'empty');
  await writeFile(emptyFile, '\n');
  const cases = [
    [['--bogus'], /unknown argument/],
    [['--port'], /needs a value/],
    [['--port', '70000'], /--port/],
    [['--port', '-1'], /--port/],
    [['--mode', 'sfu'], /--mode/],
    [['--ice-servers', 'not json'], /--ice-servers/],
    [['--ice-servers', '[{"urls":"http://example.org"}]'], /--ice-servers/],
    [['--owner-password-file', join(dir, 'missing')], /owner password file/],
    [['--owner-password-file', emptyFile], /empty/],
    [['--mode', 'livekit'], /--livekit-url/],
    [['--mode', 'livekit', '--livekit-url', 'ws://media.example.org', '--livekit-api-key', 'k'], /--livekit-url/],
    [['--livekit-url', 'wss://media.example.org'], /only used with --mode livekit/],
  ];
  await Promise.all(cases.map(async ([args, reason]) => {
    const child = spawn(process.execPath, [SERVER, '--profile', dir, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const code = await new Promise((resolve) => child.on('close', resolve));
    assert.equal(code, 2, `${args.join(' ')}: exit code`);
    assert.match(stderr, reason, `${args.join(' ')}: reason`);
    assert.equal(stdout, '', `${args.join(' ')}: nothing on stdout`);
  }));
  await rm(dir, { recursive: true, force: true });
});
