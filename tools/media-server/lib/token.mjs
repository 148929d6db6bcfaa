// Checks the HS256 access tokens that the development voice server grants
// (see tools/dev-server/lib/livekit.mjs): same API key, same secret.
import { createHmac, timingSafeEqual } from 'node:crypto';

export const MAX_TOKEN_LENGTH = 4096;
const CLOCK_SKEW_S = 30;

export class GrantError extends Error {}

function decodePart(part, what) {
  if (!/^[A-Za-z0-9_-]+$/.test(part)) throw new GrantError(`malformed token ${what}`);
  let value;
  try {
    value = JSON.parse(Buffer.from(part, 'base64url').toString('utf8'));
  } catch {
    throw new GrantError(`malformed token ${what}`);
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    throw new GrantError(`malformed token ${what}`);
  }
  return value;
}

/**
 * The access token of a request: `Authorization: Bearer TOKEN` when the header
 * is there (LiveKit's SDKs on Rust send it so), else the `access_token` query
 * field (livekit-client). A header of another scheme is refused, not skipped.
 */
export function tokenOf(authorization, searchParams) {
  if (authorization !== undefined) {
    const match = /^Bearer ([^\s]+)$/.exec(authorization);
    if (!match) throw new GrantError('malformed authorization header');
    return match[1];
  }
  return searchParams.get('access_token') ?? '';
}

// Returns { identity, name, room, canPublish, canSubscribe } or throws GrantError.
export function verifyGrant(token, { apiKey, secret }, nowMs = Date.now()) {
  if (typeof token !== 'string' || token.length === 0) throw new GrantError('missing access token');
  if (token.length > MAX_TOKEN_LENGTH) throw new GrantError('access token too long');
  const parts = token.split('.');
  if (parts.length !== 3) throw new GrantError('malformed token');
  const header = decodePart(parts[0], 'header');
  if (header.alg !== 'HS256') throw new GrantError('unsupported token algorithm');
  const expected = createHmac('sha256', secret).update(`${parts[0]}.${parts[1]}`).digest();
  let given;
  if (!/^[A-Za-z0-9_-]+$/.test(parts[2])) throw new GrantError('invalid token signature');
  given = Buffer.from(parts[2], 'base64url');
  if (given.length !== expected.length || !timingSafeEqual(given, expected)) {
    throw new GrantError('invalid token signature');
  }
  const claims = decodePart(parts[1], 'claims');
  if (claims.iss !== apiKey) throw new GrantError('token issued for another API key');
  const now = Math.floor(nowMs / 1000);
  if (typeof claims.exp !== 'number' || claims.exp + CLOCK_SKEW_S < now) throw new GrantError('token expired');
  if (claims.nbf !== undefined && (typeof claims.nbf !== 'number' || claims.nbf - CLOCK_SKEW_S > now)) {
    throw new GrantError('token not valid yet');
  }
  const video = claims.video;
  if (video === null || typeof video !== 'object' || video.roomJoin !== true) throw new GrantError('token grants no room join');
  if (typeof video.room !== 'string' || !/^[\x21-\x7e]{1,128}$/.test(video.room)) throw new GrantError('token names no room');
  if (typeof claims.sub !== 'string' || claims.sub.length === 0 || claims.sub.length > 256) {
    throw new GrantError('token names no identity');
  }
  const name = typeof claims.name === 'string' ? claims.name.slice(0, 128) : '';
  return {
    identity: claims.sub,
    name,
    room: video.room,
    canPublish: video.canPublish !== false,
    canSubscribe: video.canSubscribe !== false,
  };
}
