// Drives the loopback update server fixture (tests/fixtures/update-server/server.js),
// which speaks one JSON line per command on its standard input and output.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const fixture = resolve(new URL('.', import.meta.url).pathname, '../fixtures/update-server/server.js');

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

  // Offers `file` as version 0.2.13.
  async offer(file) {
    await this.command({ cmd: 'reset' });
    return this.command({ cmd: 'publish', version: '0.2.13', file });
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
