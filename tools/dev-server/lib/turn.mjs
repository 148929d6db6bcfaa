// TURN credentials in the style of coturn's REST API ("use-auth-secret"): the
// server and the TURN server share one secret; every answer hands out a user
// name "EXPIRY:PEER" (EXPIRY in Unix seconds) and the password
// base64(HMAC-SHA1(secret, user name)). The TURN server checks the HMAC and
// refuses the name once EXPIRY has passed, so a page only ever sees a
// credential that stops working on its own, never the secret.
import { createHmac, randomBytes } from 'node:crypto';
import { readFileSync, statSync } from 'node:fs';

/** How long a handed-out credential is valid; every join and ICE restart fetches a fresh one. */
export const TURN_CREDENTIAL_LIFETIME_S = 6 * 60 * 60;

const TURN_URL = /^turns?:(\[[0-9a-fA-F:.]+\]|[A-Za-z0-9.-]+)(:[0-9]{1,5})?(\?transport=(udp|tcp))?$/;

export function validTurnUrl(text) {
  const match = TURN_URL.exec(text);
  if (!match) return false;
  return match[2] === undefined || (Number(match[2].slice(1)) >= 1 && Number(match[2].slice(1)) <= 65535);
}

/**
 * Reads the shared secret: the first line of a file that only its owner may
 * read (a secret readable by others is refused, not used). Throws an Error
 * whose message names what is wrong, never the secret.
 */
export function readTurnSecret(path) {
  let stat;
  let text;
  try {
    stat = statSync(path);
    text = readFileSync(path, 'utf8');
  } catch (error) {
    throw new Error(`cannot read the TURN secret file: ${error.code || error.message}`);
  }
  if ((stat.mode & 0o077) !== 0) {
    throw new Error('the TURN secret file must be readable by its owner only (chmod 600)');
  }
  const secret = text.split(/\r?\n/, 1)[0];
  if (secret.length < 16) throw new Error('the TURN secret must be at least 16 characters long');
  if (secret.length > 1024) throw new Error('the TURN secret is longer than 1024 characters');
  return secret;
}

/**
 * The TURN server of a command line's `--turn-url` and `--turn-secret-file`:
 * { urls, secret }, or null when neither is given. Throws an Error naming
 * what is wrong (never the secret).
 */
export function turnFromOptions(url, secretFile) {
  if (url === undefined && secretFile === undefined) return null;
  if (url === undefined || !validTurnUrl(url)) {
    throw new Error('--turn-url must be a turn: or turns: URL (host, optional port and transport)');
  }
  if (secretFile === undefined) throw new Error('--turn-url needs --turn-secret-file');
  return { urls: url, secret: readTurnSecret(secretFile) };
}

/** The credential for `peer`, valid until `now` plus the lifetime (seconds). */
export function turnCredential(secret, { peer, nowMs = Date.now(), lifetimeS = TURN_CREDENTIAL_LIFETIME_S }) {
  const expiry = Math.floor(nowMs / 1000) + lifetimeS;
  const username = `${expiry}:${peer}`;
  const credential = createHmac('sha1', secret).update(username).digest('base64');
  return { username, credential };
}

/**
 * The ICE server list of one answer: the configured list, then the TURN
 * server with a fresh credential under a random peer name.
 */
export function iceServersWithTurn(iceServers, turn, nowMs = Date.now()) {
  if (!turn) return iceServers;
  const peer = `quillmoor-${randomBytes(6).toString('hex')}`;
  return [...iceServers, { urls: turn.urls, ...turnCredential(turn.secret, { peer, nowMs }) }];
}
