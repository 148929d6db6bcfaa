// Client tokens: the device identity that device bans are bound to.
// A token is 64 hex digits of randomness, a dot, and 64 hex digits of an
// HMAC-SHA256 over the first half under a key kept in the profile, so the
// server recognises its own tokens across restarts and nobody can make one up.
import { createHmac, randomBytes, timingSafeEqual } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { writeFileAtomic } from './files.mjs';

export const TOKEN_PATTERN = /^[0-9a-f]{64}\.[0-9a-f]{64}$/;

export class TokenIssuer {
  constructor(key) {
    this.key = key;
  }

  static async load(profileDir) {
    const path = join(profileDir, 'identity.key');
    try {
      const text = (await readFile(path, 'utf8')).trim();
      if (/^[0-9a-f]{64}$/.test(text)) return new TokenIssuer(Buffer.from(text, 'hex'));
    } catch (error) {
      if (error.code !== 'ENOENT') throw error;
    }
    const key = randomBytes(32);
    await writeFileAtomic(path, `${key.toString('hex')}\n`);
    return new TokenIssuer(key);
  }

  mac(deviceId) {
    return createHmac('sha256', this.key).update(deviceId).digest('hex');
  }

  issue() {
    const deviceId = randomBytes(32).toString('hex');
    return { token: `${deviceId}.${this.mac(deviceId)}`, deviceId };
  }

  // The device id of a token this server issued, or null.
  verify(token) {
    if (typeof token !== 'string' || !TOKEN_PATTERN.test(token)) return null;
    const [deviceId, mac] = token.split('.');
    const expected = Buffer.from(this.mac(deviceId), 'hex');
    return timingSafeEqual(expected, Buffer.from(mac, 'hex')) ? deviceId : null;
  }
}
