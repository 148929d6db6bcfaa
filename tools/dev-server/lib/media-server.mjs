// Starts the test media server of tools/media-server as a child process with
// a fresh API key and secret, for `--mode livekit --media-server`.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const MEDIA_SERVER = resolve(fileURLToPath(new URL('../../media-server/server.mjs', import.meta.url)));

// Resolves with { url, spki, controlToken, apiKey, secret, stop } once the
// media server reports its address; the secret reaches it only through its environment.
export function startMediaServer(profile, { log = () => undefined } = {}) {
  const apiKey = `quillmoor-dev-${randomBytes(4).toString('hex')}`;
  const secret = randomBytes(32).toString('base64url');
  const child = spawn(process.execPath, [MEDIA_SERVER, '--api-key', apiKey, '--profile', join(profile, 'media-server'), '--stop-on-stdin-close'], {
    stdio: ['pipe', 'pipe', 'pipe'],
    env: { ...process.env, QUILLMOOR_MEDIA_API_SECRET: secret },
  });
  child.stderr.on('data', (chunk) => log(`media server: ${String(chunk).trimEnd()}`));
  return new Promise((resolveStart, rejectStart) => {
    let output = '';
    const timer = setTimeout(() => fail(new Error('the media server did not report its address')), 60_000);
    function fail(error) {
      clearTimeout(timer);
      child.kill();
      rejectStart(error);
    }
    child.once('error', fail);
    child.once('exit', (code) => fail(new Error(`the media server exited with ${code}`)));
    child.stdout.on('data', (chunk) => {
      output += chunk;
      const match = /^listening (wss:\/\/127\.0\.0\.1:\d+) spki=(\S+) control=(\S+)\s*$/m.exec(output);
      if (!match) return;
      clearTimeout(timer);
      child.removeAllListeners('exit');
      child.once('exit', (code, signal) => log(`media server exited (${code ?? signal})`));
      resolveStart({
        url: match[1],
        spki: match[2],
        controlToken: match[3],
        apiKey,
        secret,
        stop: () => new Promise((done) => {
          if (child.exitCode !== null || child.signalCode !== null) return done();
          child.once('exit', () => done());
          child.kill('SIGTERM');
        }),
      });
    });
  });
}
