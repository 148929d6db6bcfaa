#!/usr/bin/env node
// Test media server speaking the LiveKit signalling protocol, for trying and
// testing the Quillmoor client's media-server path on loopback.
import { readFileSync } from 'node:fs';
import { turnFromOptions } from '../dev-server/lib/turn.mjs';
import { UsageError, readCommandLine, readFlags } from '../dev-server/lib/cli.mjs';

const USAGE = `usage: node server.mjs --api-key KEY [--secret-file FILE] [--port N] [--profile DIR]
                      [--turn-url URL --turn-secret-file FILE] [--stop-on-stdin-close]

  --api-key KEY       API key the access tokens must be issued for
  --secret-file FILE  file holding the API secret (first line); otherwise
                      QUILLMOOR_MEDIA_API_SECRET
  --port N            TCP port on 127.0.0.1 (default 0: any free port)
  --profile DIR       folder for the certificate (default: a new temporary folder)
  --turn-url URL      TURN server handed out in every join answer with a
                      time-limited credential, e.g. turn:192.0.2.1:3478
  --turn-secret-file FILE  file (mode 600) holding the secret shared with the
                      TURN server (coturn's static-auth-secret)
  --stop-on-stdin-close  stop when standard input closes (for a parent process
                      that starts this server as its child)
`;

export function parseOptions(argv, env) {
  const raw = readFlags(argv, {
    values: ['--api-key', '--secret-file', '--port', '--profile', '--turn-url', '--turn-secret-file'],
    switches: ['--stop-on-stdin-close'],
  });
  if (raw.help) return { help: true };
  const envSecret = env.QUILLMOOR_MEDIA_API_SECRET;
  delete env.QUILLMOOR_MEDIA_API_SECRET;
  const apiKey = raw['--api-key'];
  if (!apiKey || !/^[\x21-\x7e]{1,256}$/.test(apiKey)) throw new UsageError('--api-key is required');
  let secret;
  if (raw['--secret-file'] !== undefined) {
    try {
      secret = readFileSync(raw['--secret-file'], 'utf8').split(/\r?\n/, 1)[0];
    } catch (error) {
      throw new UsageError(`cannot read the secret file: ${error.code || error.message}`);
    }
  } else {
    secret = envSecret;
  }
  if (!secret) throw new UsageError('the API secret is missing (--secret-file or QUILLMOOR_MEDIA_API_SECRET)');
  let port = 0;
  if (raw['--port'] !== undefined) {
    if (!/^[0-9]{1,5}$/.test(raw['--port']) || Number(raw['--port']) > 65535) throw new UsageError('--port must be a number from 0 to 65535');
    port = Number(raw['--port']);
  }
  if (raw['--profile'] === '') throw new UsageError('--profile must not be empty');
  let turn;
  try {
    turn = turnFromOptions(raw['--turn-url'], raw['--turn-secret-file']);
  } catch (error) {
    throw new UsageError(error.message);
  }
  return { apiKey, secret, port, profile: raw['--profile'] ?? null, turn, stopOnStdinClose: raw['--stop-on-stdin-close'] === true };
}

async function main() {
  const options = readCommandLine({ name: 'server.mjs', usage: USAGE, parse: parseOptions });
  if (!options) return;
  const [{ mkdir, mkdtemp }, { tmpdir }, { join, resolve }, { createCertificate }, { startMediaServer }] = await Promise.all([
    import('node:fs/promises'), import('node:os'), import('node:path'),
    import('../dev-server/lib/cert.mjs'), import('./lib/server.mjs'),
  ]);
  const profile = options.profile === null
    ? await mkdtemp(join(tmpdir(), 'quillmoor-media-server-'))
    : resolve(options.profile);
  await mkdir(profile, { recursive: true, mode: 0o700 });
  const { key, cert, spki } = await createCertificate(profile);
  const server = await startMediaServer({
    key, cert, apiKey: options.apiKey, secret: options.secret, port: options.port, turn: options.turn,
    log: (line) => process.stderr.write(`${line}\n`),
  });
  options.secret = null;
  const turnUrls = options.turn ? options.turn.urls : 'none';
  options.turn = null;
  // Stopping is in place before the listening line: whoever reads it may stop the
  // server at once, before this process has run another line.
  const stop = () => server.close().then(() => process.exit(0));
  server.onStopped = () => process.exit(0);
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  if (options.stopOnStdinClose) {
    process.stdin.on('end', stop);
    process.stdin.on('error', stop);
    process.stdin.resume();
  }
  // The "listening" line is the signal that the server is ready: said last.
  process.stderr.write(`profile ${profile}; TURN ${turnUrls}\n`);
  process.stdout.write(`listening ${server.url} spki=${spki} control=${server.controlToken}\n`);
}

main().catch((error) => {
  process.stderr.write(`server.mjs: ${error.message}\n`);
  process.exit(1);
});
