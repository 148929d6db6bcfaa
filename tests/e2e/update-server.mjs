// Drives the loopback update server fixture (tests/fixtures/update-server/server.js),
// which speaks one JSON line per command on its standard input and output. Releases
// are signed and laid out by the publisher's tool (quillmoor-release) with the
// test-only key, then served as files.
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const fixture = resolve(new URL('.', import.meta.url).pathname, '../fixtures/update-server/server.js');
const testKey = JSON.parse(readFileSync(resolve(fixture, '../test-only-update-key.json'), 'utf8'));

// The test-only key as the tool's key file: PKCS #8 PEM, owner-only.
export function writeTestKeyFile(path) {
  const der = Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), Buffer.from(testKey.seed_hex, 'hex')]);
  writeFileSync(path, `-----BEGIN PRIVATE KEY-----\n${der.toString('base64')}\n-----END PRIVATE KEY-----\n`, { mode: 0o600 });
  return path;
}
export const TEST_PUBLIC_KEY = testKey.public_key_base64;
export const releaseTool = () => resolve(process.env.QM_BUILD_DIR ?? '', 'quillmoor-release');

export class UpdateServer {
  static async start() {
    const server = new UpdateServer();
    server.dir = mkdtempSync(join(tmpdir(), 'qm-e2e-updates-'));
    server.child = spawn(process.execPath, [fixture, '--dir', join(server.dir, 'server')], { stdio: ['pipe', 'pipe', 'inherit'] });
    server.lines = createInterface({ input: server.child.stdout })[Symbol.asyncIterator]();
    const hello = JSON.parse((await server.lines.next()).value);
    server.origin = hello.origin;
    server.ca = hello.ca;
    return server;
  }

  async command(request) {
    this.child.stdin.write(JSON.stringify(request) + '\n');
    return JSON.parse((await this.lines.next()).value);
  }

  // Signs `file` as `version` with quillmoor-release, lays it out with the tool as an
  // update server's folder and serves that folder's two files. Earlier routes stay.
  async publish({ version, file, notes = 'Исправления ошибок', publishedAt = '2025-01-01T00:00:00Z',
    name = `quillmoor-${version}` }) {
    const work = mkdtempSync(join(this.dir, 'release-'));
    const key = writeTestKeyFile(join(work, 'key.pem'));
    writeFileSync(join(work, 'notes.txt'), notes);
    const description = join(work, 'stable.json');
    const site = join(work, 'site');
    mkdirSync(site);
    const tool = (args) => execFileSync(releaseTool(), args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
    tool(['sign', '--key', key, '--version', version, '--notes-file', join(work, 'notes.txt'),
      '--url', `${this.origin}/updates/linux/${name}`, '--platform', 'linux', '--published-at', publishedAt,
      '--output', description, file]);
    tool(['publish', '--public-key', TEST_PUBLIC_KEY, '--origin', this.origin, description, file, site]);
    const envelope = JSON.parse(readFileSync(join(site, 'updates/linux/stable.json'), 'utf8'));
    const payload = JSON.parse(Buffer.from(envelope.payload, 'base64').toString('utf8'));
    await this.command({ cmd: 'route', path: '/updates/linux/stable.json', answer: { file: join(site, 'updates/linux/stable.json') } });
    await this.command({ cmd: 'route', path: `/updates/linux/${name}`, answer: { file: join(site, 'updates/linux', name) } });
    return { payload, envelope };
  }

  // Offers `file` as version 0.2.13.
  async offer(file) {
    await this.command({ cmd: 'reset' });
    return this.publish({ version: '0.2.13', file });
  }

  // A release that is a small script: it passes every check of the download and the
  // swap, and then behaves as `body` says.
  script(name, body) {
    const file = join(this.dir, name);
    writeFileSync(file, `#!/bin/sh\n${body}\n`);
    return file;
  }

  stop() {
    this.child.kill();
    rmSync(this.dir, { recursive: true, force: true });
  }
}
