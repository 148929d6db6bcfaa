// Command line of the development server.
import { readFileSync } from 'node:fs';
import { isPlainObject } from './validate.mjs';
import { turnFromOptions } from './turn.mjs';
import { UsageError, readFlags } from './cli.mjs';

export const USAGE = `usage: node server.mjs [--port N] [--profile DIR] [--mode mesh|livekit]
                      [--ice-servers JSON] [--owner-password-file FILE]
                      [--livekit-url URL] [--livekit-api-key KEY] [--livekit-secret-file FILE]
                      [--turn-url URL --turn-secret-file FILE]
                      [--media-server]

  --port N                    TCP port on 127.0.0.1 (default 0: any free port)
  --profile DIR               folder for the certificate, keys, channels and feedback
                              (default: a new temporary folder)
  --mode mesh|livekit         media path offered to clients (default mesh)
  --ice-servers JSON          WebRTC ICE server list returned by /api/rtc-config
  --owner-password-file FILE  file holding the owner password (first line)
  --livekit-url URL           media server URL handed to clients in livekit mode
  --livekit-api-key KEY       media server API key in livekit mode
  --livekit-secret-file FILE  file holding the media server API secret
  --turn-url URL              TURN server added to /api/rtc-config with a time-limited
                              credential, e.g. turn:192.0.2.1:3478
  --turn-secret-file FILE     file (mode 600) holding the secret shared with the TURN
                              server (coturn's static-auth-secret)
  --media-server              in livekit mode, start the test media server of
                              tools/media-server with a fresh key and secret
                              instead of the three --livekit-* options

Environment: QUILLMOOR_DEV_OWNER_PASSWORD (owner password when no file is given),
QUILLMOOR_DEV_LIVEKIT_API_SECRET (media server API secret when no file is given).
`;

const VALUE_FLAGS = [
  '--port', '--profile', '--mode', '--ice-servers', '--owner-password-file',
  '--livekit-url', '--livekit-api-key', '--livekit-secret-file', '--turn-url', '--turn-secret-file',
];

export { UsageError };

// Reads a secret from the first line of a file; the file's line ending is not part of it.
function readSecretFile(path, what) {
  let text;
  try {
    text = readFileSync(path, 'utf8');
  } catch (error) {
    throw new UsageError(`cannot read the ${what} file: ${error.code || error.message}`);
  }
  const secret = text.split(/\r?\n/, 1)[0];
  if (secret.length === 0) throw new UsageError(`the ${what} file is empty`);
  return secret;
}

export function validateIceServers(list) {
  if (!Array.isArray(list) || list.length > 16) return null;
  const out = [];
  for (const entry of list) {
    if (!isPlainObject(entry)) return null;
    const urls = typeof entry.urls === 'string' ? [entry.urls] : entry.urls;
    if (!Array.isArray(urls) || urls.length === 0) return null;
    if (!urls.every((u) => typeof u === 'string' && /^(stun|stuns|turn|turns):\S+$/.test(u))) return null;
    const server = { urls: entry.urls };
    for (const key of ['username', 'credential']) {
      if (entry[key] === undefined) continue;
      if (typeof entry[key] !== 'string') return null;
      server[key] = entry[key];
    }
    out.push(server);
  }
  return out;
}

function validMediaUrl(text) {
  let url;
  try {
    url = new URL(text);
  } catch {
    return false;
  }
  if (url.username || url.password || url.hash) return false;
  if (url.protocol === 'https:' || url.protocol === 'wss:') return true;
  if (url.protocol === 'http:' || url.protocol === 'ws:') {
    return ['localhost', '127.0.0.1', '[::1]'].includes(url.hostname);
  }
  return false;
}

// Parses argv (without node and the script) and the environment. Secrets taken
// from the environment are removed from it, so that child processes never see them.
export function parseOptions(argv, env) {
  const raw = readFlags(argv, { values: VALUE_FLAGS, switches: ['--media-server'] });
  if (raw.help) return { help: true };

  const options = {
    port: 0,
    profile: null,
    mode: 'mesh',
    iceServers: [],
    ownerPassword: null,
    livekit: null,
    turn: null,
    mediaServer: false,
  };

  if (raw['--port'] !== undefined) {
    if (!/^[0-9]{1,5}$/.test(raw['--port']) || Number(raw['--port']) > 65535) {
      throw new UsageError('--port must be a number from 0 to 65535');
    }
    options.port = Number(raw['--port']);
  }
  if (raw['--profile'] !== undefined) {
    if (raw['--profile'] === '') throw new UsageError('--profile must not be empty');
    options.profile = raw['--profile'];
  }
  if (raw['--mode'] !== undefined) {
    if (raw['--mode'] !== 'mesh' && raw['--mode'] !== 'livekit') throw new UsageError('--mode must be mesh or livekit');
    options.mode = raw['--mode'];
  }
  if (raw['--ice-servers'] !== undefined) {
    let parsed;
    try {
      parsed = JSON.parse(raw['--ice-servers']);
    } catch {
      throw new UsageError('--ice-servers must be JSON');
    }
    const servers = validateIceServers(parsed);
    if (!servers) throw new UsageError('--ice-servers must be a list of {urls, username?, credential?} with stun:/turn: URLs');
    options.iceServers = servers;
  }

  const envPassword = env.QUILLMOOR_DEV_OWNER_PASSWORD;
  delete env.QUILLMOOR_DEV_OWNER_PASSWORD;
  if (raw['--owner-password-file'] !== undefined) {
    options.ownerPassword = readSecretFile(raw['--owner-password-file'], 'owner password');
  } else if (typeof envPassword === 'string' && envPassword.length > 0) {
    options.ownerPassword = envPassword;
  }
  if (options.ownerPassword !== null && options.ownerPassword.length > 1024) {
    throw new UsageError('the owner password is longer than 1024 characters');
  }

  const envSecret = env.QUILLMOOR_DEV_LIVEKIT_API_SECRET;
  delete env.QUILLMOOR_DEV_LIVEKIT_API_SECRET;
  const livekitFlags = ['--livekit-url', '--livekit-api-key', '--livekit-secret-file'].filter((f) => raw[f] !== undefined);
  if (raw['--media-server'] !== undefined) {
    if (options.mode !== 'livekit') throw new UsageError('--media-server is only used with --mode livekit');
    if (livekitFlags.length > 0) throw new UsageError(`${livekitFlags[0]} cannot be combined with --media-server`);
    options.mediaServer = true;
  } else if (options.mode === 'livekit') {
    const url = raw['--livekit-url'];
    const apiKey = raw['--livekit-api-key'];
    if (!url || !validMediaUrl(url)) {
      throw new UsageError('--mode livekit needs --livekit-url with an https:/wss: URL (http:/ws: only on loopback)');
    }
    if (!apiKey || !/^[\x21-\x7e]{1,256}$/.test(apiKey)) throw new UsageError('--mode livekit needs --livekit-api-key');
    let secret;
    if (raw['--livekit-secret-file'] !== undefined) {
      secret = readSecretFile(raw['--livekit-secret-file'], 'media server secret');
    } else if (typeof envSecret === 'string' && envSecret.length > 0) {
      secret = envSecret;
    } else {
      throw new UsageError('--mode livekit needs --livekit-secret-file or QUILLMOOR_DEV_LIVEKIT_API_SECRET');
    }
    options.livekit = { url, apiKey, secret };
  } else if (livekitFlags.length > 0) {
    throw new UsageError(`${livekitFlags[0]} is only used with --mode livekit`);
  }
  try {
    options.turn = turnFromOptions(raw['--turn-url'], raw['--turn-secret-file']);
  } catch (error) {
    throw new UsageError(error.message);
  }
  return options;
}
