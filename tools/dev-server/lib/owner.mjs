// The owner password: only a salted scrypt hash is kept, comparisons take
// constant time, and wrong guesses from one address are limited.
import { randomBytes, scrypt, scryptSync, timingSafeEqual } from 'node:crypto';

const SCRYPT = { N: 16384, r: 8, p: 1, maxmem: 64 * 1024 * 1024 };
const KEY_LENGTH = 32;

export const MAX_FAILURES = 5;
export const FAILURE_WINDOW_MS = 60_000;

export class OwnerPassword {
  constructor(password) {
    this.salt = randomBytes(16);
    this.hash = password === null ? null : scryptSync(password.normalize('NFC'), this.salt, KEY_LENGTH, SCRYPT);
    this.failures = new Map(); // address -> failure times (ms)
    this.pending = new Map(); // address -> checks in progress
  }

  get configured() {
    return this.hash !== null;
  }

  recentFailures(address, now) {
    const list = (this.failures.get(address) ?? []).filter((t) => now - t < FAILURE_WINDOW_MS);
    if (list.length === 0) this.failures.delete(address);
    else this.failures.set(address, list);
    return list.length;
  }

  // Resolves to 'ok', 'wrong' or 'limited'. Checks still running count against
  // the limit, so parallel guesses cannot get around it.
  async check(address, candidate) {
    const now = Date.now();
    const pending = this.pending.get(address) ?? 0;
    if (this.recentFailures(address, now) + pending >= MAX_FAILURES) return 'limited';
    this.pending.set(address, pending + 1);
    let derived;
    try {
      derived = await new Promise((resolve, reject) => {
        scrypt(candidate.normalize('NFC'), this.salt, KEY_LENGTH, SCRYPT, (error, key) => (error ? reject(error) : resolve(key)));
      });
    } finally {
      const left = this.pending.get(address) - 1;
      if (left > 0) this.pending.set(address, left);
      else this.pending.delete(address);
    }
    if (timingSafeEqual(derived, this.hash)) return 'ok';
    const list = this.failures.get(address) ?? [];
    list.push(Date.now());
    this.failures.set(address, list);
    return 'wrong';
  }
}
