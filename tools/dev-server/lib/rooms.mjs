// Voice rooms ("channels"): their names and topics live in the profile, the
// people in them only in memory.
import { randomBytes } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { writeFileAtomic } from './files.mjs';
import { isPlainObject, isShortId } from './validate.mjs';

export const MAX_ROOMS = 100;
export const MAX_ROOM_NAME = 40;
export const MAX_ROOM_TOPIC = 100;

const DEFAULT_ROOMS = [
  { id: 'general', name: 'Общий', topic: 'Канал для всех' },
];

export class RoomStore {
  constructor(path, rooms) {
    this.path = path;
    this.rooms = new Map(); // id -> { id, name, topic, members: Set<socket id> }
    for (const room of rooms) this.rooms.set(room.id, { ...room, members: new Set() });
    this.saving = Promise.resolve();
  }

  static async load(profileDir) {
    const path = join(profileDir, 'rooms.json');
    let rooms = null;
    try {
      const parsed = JSON.parse(await readFile(path, 'utf8'));
      if (isPlainObject(parsed) && Array.isArray(parsed.rooms)) {
        rooms = parsed.rooms.filter((r) => isPlainObject(r) && isShortId(r.id) && typeof r.name === 'string' && typeof r.topic === 'string')
          .map((r) => ({ id: r.id, name: r.name, topic: r.topic }));
      }
    } catch (error) {
      if (error.code !== 'ENOENT' && !(error instanceof SyntaxError)) throw error;
    }
    const store = new RoomStore(path, rooms ?? DEFAULT_ROOMS);
    if (rooms === null) await store.save();
    return store;
  }

  save() {
    const data = JSON.stringify({ rooms: [...this.rooms.values()].map(({ id, name, topic }) => ({ id, name, topic })) }, null, 2);
    const result = this.saving.then(() => writeFileAtomic(this.path, `${data}\n`, 0o644));
    this.saving = result.catch((error) => console.error(`could not save the channel list: ${error.message}`));
    return this.saving;
  }

  get(id) {
    return typeof id === 'string' ? this.rooms.get(id) : undefined;
  }

  list() {
    return [...this.rooms.values()].map((r) => ({ id: r.id, name: r.name, topic: r.topic, count: r.members.size }));
  }

  // Returns { room } or { error }.
  create(name, topic) {
    if (this.rooms.size >= MAX_ROOMS) return { error: 'Каналов уже слишком много. Удали ненужный канал и попробуй снова.' };
    const key = name.toLocaleLowerCase('ru-RU');
    for (const room of this.rooms.values()) {
      if (room.name.toLocaleLowerCase('ru-RU') === key) return { error: 'Канал с таким названием уже есть.' };
    }
    let id;
    do id = `room-${randomBytes(6).toString('hex')}`; while (this.rooms.has(id));
    const room = { id, name, topic, members: new Set() };
    this.rooms.set(id, room);
    this.save();
    return { room };
  }

  // Returns {} or { error }.
  delete(id) {
    const room = this.get(id);
    if (!room) return { error: 'Канал не найден. Возможно, его уже удалили.' };
    if (room.members.size > 0) return { error: 'Канал нельзя удалить, пока в нём есть участники.' };
    this.rooms.delete(id);
    this.save();
    return {};
  }
}
