// The publisher's tool, quillmoor-release, as a publisher runs it: keys, signing, the
// refusals, verification of tampered files, and the folder it lays out, which the test
// build of the program then reads from a loopback HTTPS server as a real update check.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash, createPrivateKey, createPublicKey } from 'node:crypto';
import {
  chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, symlinkSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { releaseTool, TEST_PUBLIC_KEY, UpdateServer, writeTestKeyFile } from '../e2e/update-server.mjs';

const buildDir = process.env.QM_BUILD_DIR;
const ORIGIN = 'https://quillmoor.lan';
let dir;
before(() => { dir = mkdtempSync(join(tmpdir(), 'qm-release-tool-')); });
after(() => rmSync(dir, { recursive: true, force: true }));

function tool(args, { umask } = {}) {
  const run = umask === undefined
    ? spawnSync(releaseTool(), args, { encoding: 'utf8' })
    : spawnSync('/bin/sh', ['-c', `umask ${umask}; exec "$0" "$@"`, releaseTool(), ...args], { encoding: 'utf8' });
  return { code: run.status, out: run.stdout, err: run.stderr };
}

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// A key, notes and a release in a folder of their own.
function workspace(name) {
  const at = join(dir, name);
  mkdirSync(at);
  const key = join(at, 'key.pem');
  const made = tool(['keygen', key]);
  assert.equal(made.code, 0, made.err);
  writeFileSync(join(at, 'notes.txt'), '- Быстрее вход\n- Тише фон\n');
  writeFileSync(join(at, 'release'), Buffer.alloc(70000, 7));
  return { at, key, publicKey: made.out.trim(), notes: join(at, 'notes.txt'), release: join(at, 'release') };
}

function signArgs(w, overrides = {}) {
  const o = {
    '--key': w.key, '--version': '0.3.0', '--notes-file': w.notes, '--url': `${ORIGIN}/updates/linux/quillmoor-0.3.0`,
    '--platform': 'linux', '--output': join(w.at, 'stable.json'), ...overrides,
  };
  const release = o.release ?? w.release;
  delete o.release;
  return ['sign', ...Object.entries(o).flat(), release];
}

test('keygen makes an owner-only key, prints only its public half and never overwrites', () => {
  const key = join(dir, 'publisher.pem');
  // Even a permissive umask gives an owner-only file.
  const made = tool(['keygen', key], { umask: '000' });
  assert.equal(made.code, 0, made.err);
  assert.equal(statSync(key).mode & 0o777, 0o600);
  const text = readFileSync(key, 'utf8');
  assert.match(text, /^-----BEGIN PRIVATE KEY-----\n[A-Za-z0-9+/=]{64}\n-----END PRIVATE KEY-----\n$/);
  // The file is standard PKCS #8: its public half is what keygen printed, and the
  // private half appears nowhere in the output.
  const publicDer = createPublicKey(createPrivateKey(text)).export({ format: 'der', type: 'spki' });
  assert.equal(made.out, `${publicDer.subarray(-32).toString('base64')}\n`);
  assert.equal(made.out.trim().length, 44);
  assert.ok(!made.out.includes(text.split('\n')[1]) && !made.err.includes(text.split('\n')[1]));

  // An existing file, or a link planted at the name, is never written through.
  const again = tool(['keygen', key]);
  assert.equal(again.code, 1);
  assert.match(again.err, /уже существует/);
  assert.equal(readFileSync(key, 'utf8'), text);
  const planted = join(dir, 'planted.pem');
  symlinkSync(join(dir, 'victim'), planted);
  assert.equal(tool(['keygen', planted]).code, 1);
  assert.ok(!existsSync(join(dir, 'victim')));
  assert.equal(tool(['keygen']).code, 2);
  assert.equal(tool(['keygen', join(dir, 'no-such-folder', 'k.pem')]).code, 1);
});

test('sign writes a description that the program\'s verifier accepts, for both platforms', () => {
  const w = workspace('sign');
  const signed = tool(signArgs(w, { '--published-at': '2026-12-01T10:00:00Z' }));
  assert.equal(signed.code, 0, signed.err);
  const envelope = JSON.parse(readFileSync(join(w.at, 'stable.json'), 'utf8'));
  assert.deepEqual(Object.keys(envelope), ['payload', 'signature']);
  const payloadText = Buffer.from(envelope.payload, 'base64').toString('utf8');
  assert.equal(payloadText, JSON.stringify({
    version: '0.3.0', notes: '- Быстрее вход\n- Тише фон\n', publishedAt: '2026-12-01T10:00:00Z',
    url: `${ORIGIN}/updates/linux/quillmoor-0.3.0`, sha256: sha256(readFileSync(w.release)), size: 70000,
    platform: 'linux-x86_64',
  }));
  const verified = tool(['verify', '--public-key', w.publicKey, '--origin', ORIGIN, join(w.at, 'stable.json'), w.release]);
  assert.equal(verified.code, 0, verified.err);
  assert.match(verified.out, /^подпись: верна/m);
  assert.match(verified.out, /^файл выпуска: размер и SHA-256 совпадают$/m);
  // No temporary file is left beside the description.
  assert.deepEqual(readdirSync(w.at).filter((n) => n.startsWith('.')), []);

  // The Windows release path: an .exe under /updates/windows/, laid out where the
  // program's Windows build looks.
  const exe = join(w.at, 'quillmoor-0.3.0.exe');
  writeFileSync(exe, Buffer.from('MZ release'));
  const windows = tool(signArgs(w, { '--platform': 'windows', '--url': `${ORIGIN}/updates/windows/quillmoor-0.3.0.exe`,
    '--output': join(w.at, 'windows.json'), release: exe }));
  assert.equal(windows.code, 0, windows.err);
  const site = join(w.at, 'site');
  const published = tool(['publish', '--public-key', w.publicKey, join(w.at, 'windows.json'), exe, site]);
  assert.equal(published.code, 0, published.err);
  assert.deepEqual(readFileSync(join(site, 'updates/windows/quillmoor-0.3.0.exe')), readFileSync(exe));
  assert.equal(readFileSync(join(site, 'updates/windows/stable.json'), 'utf8'), readFileSync(join(w.at, 'windows.json'), 'utf8'));
  // Against another server than the description names, it is refused.
  const elsewhere = tool(['verify', '--public-key', w.publicKey, '--origin', 'https://other.lan', join(w.at, 'windows.json')]);
  assert.equal(elsewhere.code, 1);
  assert.match(elsewhere.err, /доверенном HTTPS-сервере/);
});

test('sign refuses what the program would refuse, and a key others can read; nothing is written', () => {
  const w = workspace('refusals');
  const output = join(w.at, 'stable.json');
  const readable = join(w.at, 'readable.pem');
  writeFileSync(readable, readFileSync(w.key));
  chmodSync(readable, 0o640);
  const notAKey = join(w.at, 'not-a-key.pem');
  writeFileSync(notAKey, '-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n', { mode: 0o600 });
  const empty = join(w.at, 'empty');
  writeFileSync(empty, '');
  const longNotes = join(w.at, 'long-notes.txt');
  writeFileSync(longNotes, 'x'.repeat(16385));
  const cases = [
    [{ '--version': 'v0.3.0' }, /^Некорректная версия выпуска: /],
    [{ '--version': '0.3' }, /^Некорректная версия выпуска: /],
    [{ '--version': '0.3.0-beta.1' }, /^Версия выпуска должна быть вида MAJOR\.MINOR\.PATCH/],
    [{ '--version': '0.3.0+42' }, /^Версия выпуска должна быть вида MAJOR\.MINOR\.PATCH/],
    [{ '--url': 'http://quillmoor.lan/updates/linux/quillmoor-0.3.0' }, /^Адрес выпуска для платформы linux-x86_64/],
    [{ '--url': `${ORIGIN}/updates/windows/quillmoor-0.3.0` }, /^Адрес выпуска для платформы linux-x86_64/],
    [{ '--url': `${ORIGIN}/updates/linux/` }, /^Адрес выпуска для платформы linux-x86_64/],
    [{ '--url': `${ORIGIN}/updates/linux/quillmoor-0.3.0#x` }, /^Адрес выпуска/],
    [{ '--url': 'https://me:secret@quillmoor.lan/updates/linux/q' }, /^Адрес выпуска/],
    [{ '--platform': 'windows' }, /^Адрес выпуска для платформы windows-x86_64/],
    [{ '--url': 'not a url' }, /^Некорректный адрес выпуска: /],
    [{ release: join(w.at, 'missing') }, /^Файл выпуска недоступен: /],
    [{ release: w.at }, /не является обычным файлом/],
    [{ release: empty }, /^Размер файла выпуска должен быть от 1 байта/],
    [{ '--notes-file': join(w.at, 'missing-notes') }, /^Не удалось открыть файл заметок/],
    [{ '--notes-file': longNotes }, /больше 16384 байт/],
    [{ '--key': readable }, /доступен не только владельцу \(права 0640\)/],
    [{ '--key': notAKey }, /^Файл ключа не является закрытым ключом Ed25519/],
    [{ '--key': join(w.at, 'missing.pem') }, /^Не удалось открыть файл ключа/],
  ];
  for (const [overrides, message] of cases) {
    const run = tool(signArgs(w, overrides));
    assert.equal(run.code, 1, `${JSON.stringify(overrides)}: ${run.err}`);
    assert.match(run.err, message, JSON.stringify(overrides));
    assert.ok(!existsSync(output), `${JSON.stringify(overrides)} wrote a description`);
  }
  // Misuse is told apart from a refusal.
  for (const args of [['sign'], ['sign', '--platform', 'linux'], ['frobnicate'], signArgs(w, { '--platform': 'macos' }),
    ['verify', 'x'], [...signArgs(w), '--key', w.key]]) {
    assert.equal(tool(args).code, 2, args.join(' '));
  }
});

test('verify refuses a tampered description, a wrong key and a changed release', () => {
  const w = workspace('tamper');
  assert.equal(tool(signArgs(w)).code, 0);
  const description = join(w.at, 'stable.json');
  const envelope = JSON.parse(readFileSync(description, 'utf8'));
  const write = (name, value) => { writeFileSync(join(w.at, name), typeof value === 'string' ? value : JSON.stringify(value)); return join(w.at, name); };
  const payload = Buffer.from(envelope.payload, 'base64').toString('utf8');
  const other = workspace('other-key');
  const truncated = write('truncated-release', readFileSync(w.release).subarray(1));
  const flipped = Buffer.from(readFileSync(w.release));
  flipped[100] ^= 1;
  const cases = [
    // A bigger size in the signed text: the signature no longer covers it.
    [[write('bigger.json', { ...envelope, payload: Buffer.from(payload.replace('"size":70000', '"size":70001')).toString('base64') })],
      /Подпись обновления не прошла проверку/],
    // Only white space added: the same values, other bytes.
    [[write('spaced.json', { ...envelope, payload: Buffer.from(payload + ' ').toString('base64') })], /Подпись обновления не прошла проверку/],
    [[write('garbled.json', { ...envelope, signature: 'AAAA' })], /Некорректная длина подписи обновления/],
    [[write('extra.json', { ...envelope, extra: 1 })], /^Проверка не пройдена: Некорректное описание обновления: /],
    [[write('not-json.json', 'payload')], /^Проверка не пройдена: Некорректное описание обновления: /],
    [[description], /Подпись обновления не прошла проверку/, other.publicKey],
    [[description], /^Проверка не пройдена: Некорректный ключ проверки обновлений\./, 'not-base64'],
    [[description, truncated], /Размер или контрольная сумма обновления не совпали/],
    [[description, write('flipped-release', flipped)], /Размер или контрольная сумма обновления не совпали/],
    [[description, join(w.at, 'missing')], /^Проверка не пройдена: Файл обновления недоступен/],
  ];
  for (const [files, message, key = w.publicKey] of cases) {
    const run = tool(['verify', '--public-key', key, ...files]);
    assert.equal(run.code, 1, `${files.join(' ')}: ${run.out}`);
    assert.match(run.err, message, files.join(' '));
  }
  // A changed release is not published either, and nothing is laid out.
  const site = join(w.at, 'site');
  const refused = tool(['publish', '--public-key', w.publicKey, description, truncated, site]);
  assert.equal(refused.code, 1);
  assert.ok(!existsSync(join(site, 'updates')));
});

test('the published folder, served over HTTPS, is a release the test build finds by itself', { timeout: 60000 }, async () => {
  const server = await UpdateServer.start();
  try {
    const w = workspace('served');
    const key = writeTestKeyFile(join(w.at, 'test-only.pem'));
    const url = `${server.origin}/updates/linux/quillmoor-0.3.0`;
    assert.equal(tool(signArgs(w, { '--key': key, '--url': url })).code, 0);
    const site = join(w.at, 'site');
    const published = tool(['publish', '--public-key', TEST_PUBLIC_KEY, '--origin', server.origin,
      join(w.at, 'stable.json'), w.release, site]);
    assert.equal(published.code, 0, published.err);
    for (const path of ['/updates/linux/stable.json', '/updates/linux/quillmoor-0.3.0']) {
      await server.command({ cmd: 'route', path, answer: { file: join(site, path) } });
    }
    const check = spawnSync(join(buildDir, 'quillmoor'), ['--check-updates'], {
      encoding: 'utf8',
      env: { PATH: process.env.PATH, HOME: w.at, QUILLMOOR_TEST_UPDATE_ORIGIN: server.origin, QUILLMOOR_TEST_UPDATE_CA: server.ca },
    });
    assert.equal(check.status, 0, check.stderr);
    const line = JSON.parse(check.stdout);
    assert.equal(line.version, '0.2.12');
    assert.equal(line.available.version, '0.3.0');
    assert.equal(line.available.url, url);
    assert.equal(line.available.sha256, sha256(readFileSync(w.release)));
  } finally {
    server.stop();
  }
});
