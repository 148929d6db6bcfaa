// Timed bans, kept in memory for the life of the server process.
import { randomUUID } from 'node:crypto';

export const MAX_BAN_MINUTES = 43_200;

export class BanList {
  // `now` gives the time in milliseconds; tests pass a clock of their own.
  constructor({ now = Date.now } = {}) {
    this.now = now;
    this.bans = new Map(); // id -> { id, name, until (ms), includesIp, reason, deviceId, ip }
  }

  prune(now = this.now()) {
    for (const [id, ban] of this.bans) if (ban.until <= now) this.bans.delete(id);
  }

  add({ name, minutes, reason, deviceId, ip }) {
    const ban = {
      id: randomUUID(),
      name,
      until: this.now() + minutes * 60_000,
      includesIp: ip !== null,
      reason,
      deviceId,
      ip,
    };
    this.bans.set(ban.id, ban);
    return ban;
  }

  remove(id) {
    this.prune();
    return typeof id === 'string' && this.bans.delete(id);
  }

  // The active ban with the latest end that covers this device or address.
  find(deviceId, ip) {
    this.prune();
    let found = null;
    for (const ban of this.bans.values()) {
      const hit = (ban.deviceId !== null && ban.deviceId === deviceId) || (ban.ip !== null && ban.ip === ip);
      if (hit && (found === null || ban.until > found.until)) found = ban;
    }
    return found;
  }

  list() {
    this.prune();
    return [...this.bans.values()]
      .sort((a, b) => a.until - b.until)
      .map((b) => ({ id: b.id, name: b.name, until: new Date(b.until).toISOString(), includesIp: b.includesIp, reason: b.reason }));
  }
}

export function formatRuDateTime(ms) {
  return new Date(ms).toLocaleString('ru-RU', { dateStyle: 'short', timeStyle: 'short' });
}
