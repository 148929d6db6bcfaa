import assert from 'node:assert/strict';
import { readdir, readFile, rm, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { call, connect, join as joinRoom, makeTempDir, next, settle, startServer } from './helpers.mjs';

const PASSWORD = 'Корректный-конь-батарейка-7311';
const NOT_ADMIN = { ok: false, error: 'Сначала войди как администратор.' };

async function filesUnder(dir) {
  const out = [];
  for (const entry of await readdir(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) out.push(...await filesUnder(path));
    else out.push(path);
  }
  return out;
}

describe('owner unlock, channels and moderation', () => {
  let server;
  let secretDir;
  let admin;
  before(async () => {
    secretDir = await makeTempDir();
    const passwordFile = join(secretDir, 'owner-password');
    await writeFile(passwordFile, `${PASSWORD}\n`);
    server = await startServer({ args: ['--owner-password-file', passwordFile] });
    admin = await connect(server);
  });
  after(async () => {
    await server.stop();
    await rm(secretDir, { recursive: true, force: true });
  });

  test('owner actions are refused before the unlock', async () => {
    const s = await connect(server);
    const calls = [
      ['room:create', { name: 'Игры', topic: '' }],
      ['room:delete', { roomId: 'general' }],
      ['admin:moderation:list'],
      ['admin:moderation:apply', { targetId: s.id, durationMinutes: 0, blockIp: false, reason: '' }],
      ['admin:moderation:remove', { id: 'x' }],
    ];
    for (const [event, payload] of calls) {
      const answer = payload === undefined ? await call(s, event) : await call(s, event, payload);
      assert.deepEqual(answer, NOT_ADMIN, event);
    }
    s.disconnect();
  });

  test('a wrong password is refused, the right one unlocks this connection only', async () => {
    const cases = [
      [{ password: 'wrong' }, 'Неверный пароль владельца.'],
      [{ password: PASSWORD.toLowerCase() }, 'Неверный пароль владельца.'],
      [{ password: `${PASSWORD}\n` }, 'Неверный пароль владельца.'],
      [{ password: '' }, 'Введи пароль владельца.'],
      [{ password: 1234 }, 'Введи пароль владельца.'],
      [{ password: 'x'.repeat(2000) }, 'Введи пароль владельца.'],
      [null, 'Введи пароль владельца.'],
    ];
    for (const [payload, error] of cases) {
      assert.deepEqual(await call(admin, 'admin:unlock', payload), { ok: false, error }, JSON.stringify(payload)?.slice(0, 40));
    }
    assert.deepEqual(await call(admin, 'admin:moderation:list'), NOT_ADMIN);
    assert.deepEqual(await call(admin, 'admin:unlock', { password: PASSWORD }), { ok: true });
    assert.deepEqual(await call(admin, 'admin:moderation:list'), { ok: true, members: [], bans: [] });

    // Administrator mode ends with the connection: a new one asks again.
    const other = await connect(server);
    assert.deepEqual(await call(other, 'admin:moderation:list'), NOT_ADMIN);
    other.disconnect();
  });

  test('channels: create, refuse duplicates and bad names, refuse deleting an occupied one', async () => {
    const watcher = await connect(server);
    await next(watcher, 'room:list');
    const created = await call(admin, 'room:create', { name: '  Игры  ', topic: 'по вечерам' });
    assert.equal(created.ok, true);
    const games = created.rooms.find((r) => r.name === 'Игры');
    assert.deepEqual({ ...games, id: undefined }, { id: undefined, name: 'Игры', topic: 'по вечерам', count: 0 });
    assert.deepEqual(await next(watcher, 'room:list'), created.rooms, 'everyone gets the new list');
    assert.match(await readFile(join(server.profile, 'rooms.json'), 'utf8'), /Игры/, 'channels are kept in the profile');

    const refused = [
      [{ name: 'игры', topic: '' }, 'Канал с таким названием уже есть.'],
      [{ name: '   ', topic: '' }, 'Название канала: от 1 до 40 символов.'],
      [{ name: 'к'.repeat(41), topic: '' }, 'Название канала: от 1 до 40 символов.'],
      [{ name: 'Музыка', topic: 'т'.repeat(101) }, 'Описание канала: не длиннее 100 символов.'],
      [{ name: ['Музыка'] }, 'Название канала: от 1 до 40 символов.'],
    ];
    for (const [payload, error] of refused) {
      assert.deepEqual(await call(admin, 'room:create', payload), { ok: false, error }, JSON.stringify(payload).slice(0, 50));
    }
    const noTopic = await call(admin, 'room:create', { name: 'к'.repeat(40) });
    assert.equal(noTopic.rooms.find((r) => r.name === 'к'.repeat(40)).topic, '');

    const user = await connect(server);
    await joinRoom(user, games.id, 'Гость');
    assert.deepEqual(await call(admin, 'room:delete', { roomId: games.id }), { ok: false, error: 'Канал нельзя удалить, пока в нём есть участники.' });

    // Joining another room leaves this one, which can then go.
    await joinRoom(user, 'general', 'Гость');
    const deleted = await call(admin, 'room:delete', { roomId: games.id });
    assert.equal(deleted.ok, true);
    assert.ok(!deleted.rooms.some((r) => r.id === games.id));
    await next(watcher, 'room:list', (list) => !list.some((r) => r.id === games.id));
    assert.deepEqual(await call(admin, 'room:delete', { roomId: games.id }), { ok: false, error: 'Канал не найден. Возможно, его уже удалили.' });
    assert.equal((await joinRoom(watcher, games.id, 'Поздний')).ok, false);
    for (const s of [watcher, user]) s.disconnect();
  });

  test('kick: the member is removed from the call and may join again', async () => {
    await joinRoom(admin, 'general', 'Владелец');
    const u = await connect(server);
    const v = await connect(server, { protocol: 'legacy' });
    await joinRoom(u, 'general', 'Уля');
    await joinRoom(v, 'general', 'Вова');

    const list = await call(admin, 'admin:moderation:list');
    const byName = Object.fromEntries(list.members.map((m) => [m.name, m]));
    assert.deepEqual(byName['Уля'], { id: u.id, name: 'Уля', room: 'Общий', protected: false, supportsDeviceBan: true });
    assert.equal(byName['Вова'].supportsDeviceBan, false);
    assert.equal(byName['Владелец'].protected, true);

    assert.deepEqual(await call(admin, 'admin:moderation:apply', { targetId: u.id, durationMinutes: 0, blockIp: false, reason: '' }), { ok: true });
    assert.deepEqual(await next(u, 'room:removed'), {});
    assert.equal(await next(v, 'peer:left'), u.id);
    assert.equal((await joinRoom(u, 'general', 'Уля')).ok, true, 'a kick bans nothing');

    await call(admin, 'admin:moderation:apply', { targetId: u.id, durationMinutes: 0, blockIp: false, reason: 'Шумно' });
    assert.deepEqual(await next(u, 'room:removed'), { reason: 'Шумно' });
    await settle(v);
    assert.equal(v.seen['room:removed'], undefined, 'only the target is removed');
    for (const s of [u, v]) s.disconnect();
  });

  test('a timed device ban follows the device until it is lifted', async () => {
    const u = await connect(server);
    const { token } = await next(u, 'session:identity');
    await joinRoom(u, 'general', 'Уля');
    const bystander = await connect(server);
    await joinRoom(bystander, 'general', 'Соня');

    const started = Date.now();
    assert.deepEqual(await call(admin, 'admin:moderation:apply', { targetId: u.id, durationMinutes: 5, blockIp: false, reason: 'Спам' }), { ok: true });
    const removed = await next(u, 'room:removed');
    assert.equal(removed.reason, 'Спам');
    const until = new Date(removed.until).getTime();
    assert.ok(until >= started + 5 * 60_000 - 1000 && until <= Date.now() + 5 * 60_000 + 1000, 'until is five minutes ahead');

    const refusal = await joinRoom(u, 'general', 'Уля');
    assert.equal(refusal.ok, false);
    assert.match(refusal.error, /^Администратор запретил тебе вход до .+\. Причина: Спам$/);

    // The same device on a new connection, under another name, is still banned.
    u.disconnect();
    const again = await connect(server, { token });
    assert.equal((await joinRoom(again, 'general', 'Другое имя')).ok, false);
    // Another device at the same address is not.
    assert.equal(bystander.seen['room:removed'], undefined);
    const fresh = await connect(server);
    assert.equal((await joinRoom(fresh, 'general', 'Новый')).ok, true);

    const { bans } = await call(admin, 'admin:moderation:list');
    assert.equal(bans.length, 1);
    assert.deepEqual({ ...bans[0], id: typeof bans[0].id }, { id: 'string', name: 'Уля', until: removed.until, includesIp: false, reason: 'Спам' });

    assert.deepEqual(await call(admin, 'admin:moderation:remove', { id: bans[0].id }), { ok: true });
    assert.equal((await joinRoom(again, 'general', 'Уля')).ok, true, 'lifted ban lets the device in');
    assert.deepEqual(await call(admin, 'admin:moderation:remove', { id: bans[0].id }), { ok: false, error: 'Ограничение уже снято или закончилось.' });
    assert.deepEqual((await call(admin, 'admin:moderation:list')).bans, []);
    for (const s of [again, bystander, fresh]) s.disconnect();
  });

  test('an IP ban removes every non-administrator at that address and refuses new devices there', async () => {
    const w = await connect(server);
    const x = await connect(server);
    await joinRoom(w, 'general', 'Ваня');
    await joinRoom(x, 'general', 'Ксюша');
    const answer = await call(admin, 'admin:moderation:apply', { targetId: w.id, durationMinutes: 1, blockIp: true, reason: '' });
    assert.deepEqual(answer, { ok: true });
    assert.equal((await next(w, 'room:removed')).reason, undefined);
    assert.ok((await next(x, 'room:removed')).until, 'a bystander at the same address is covered too');
    await settle(admin);
    assert.equal(admin.seen['room:removed'], undefined, 'the administrator stays');

    const y = await connect(server);
    assert.equal((await joinRoom(y, 'general', 'Яна')).ok, false);
    const { bans } = await call(admin, 'admin:moderation:list');
    assert.equal(bans[0].includesIp, true);
    await call(admin, 'admin:moderation:remove', { id: bans[0].id });
    assert.equal((await joinRoom(y, 'general', 'Яна')).ok, true);
    for (const s of [w, x, y]) s.disconnect();
  });

  test('moderation refuses administrators, absent members and bad values', async () => {
    const u = await connect(server);
    await joinRoom(u, 'general', 'Уля');
    const outside = await connect(server);
    const cases = [
      [{ targetId: admin.id, durationMinutes: 0, blockIp: false, reason: '' }, 'Администратора нельзя отключить или ограничить.'],
      [{ targetId: outside.id, durationMinutes: 0, blockIp: false, reason: '' }, 'Участник уже отключился. Обнови список.'],
      [{ targetId: 'gone', durationMinutes: 0, blockIp: false, reason: '' }, 'Участник уже отключился. Обнови список.'],
      [{ targetId: u.id, durationMinutes: -1, blockIp: false, reason: '' }, 'Срок запрета: от 0 до 43200 минут.'],
      [{ targetId: u.id, durationMinutes: 43_201, blockIp: false, reason: '' }, 'Срок запрета: от 0 до 43200 минут.'],
      [{ targetId: u.id, durationMinutes: 1.5, blockIp: false, reason: '' }, 'Срок запрета: от 0 до 43200 минут.'],
      [{ targetId: u.id, durationMinutes: '5', blockIp: false, reason: '' }, 'Срок запрета: от 0 до 43200 минут.'],
      [{ targetId: u.id, durationMinutes: 5, blockIp: 'yes', reason: '' }, 'Сервер не понял запрос. Обнови Quillmoor и попробуй снова.'],
      [{ targetId: u.id, durationMinutes: 5, blockIp: false, reason: 'р'.repeat(201) }, 'Причина: не длиннее 200 символов.'],
      [{ durationMinutes: 5 }, 'Сервер не понял запрос. Обнови Quillmoor и попробуй снова.'],
    ];
    for (const [payload, error] of cases) {
      assert.deepEqual(await call(admin, 'admin:moderation:apply', payload), { ok: false, error }, JSON.stringify(payload).slice(0, 80));
    }
    await settle(u);
    assert.equal(u.seen['room:removed'], undefined, 'refused actions remove nobody');
    assert.deepEqual((await call(admin, 'admin:moderation:list')).bans, []);
    for (const s of [u, outside]) s.disconnect();
  });

  test('a member without device bans is only removed, with a warning, unless the IP is banned', async () => {
    const old = await connect(server, { protocol: null });
    await joinRoom(old, 'general', 'Старик');
    const answer = await call(admin, 'admin:moderation:apply', { targetId: old.id, durationMinutes: 15, blockIp: false, reason: '' });
    assert.equal(answer.ok, true);
    assert.equal(typeof answer.warning, 'string');
    assert.deepEqual(await next(old, 'room:removed'), {});
    assert.deepEqual((await call(admin, 'admin:moderation:list')).bans, []);
    assert.equal((await joinRoom(old, 'general', 'Старик')).ok, true);
    old.disconnect();
  });

  test('the owner password never appears in any output or profile file', async () => {
    await settle(admin);
    assert.ok(!server.stdout.includes(PASSWORD));
    assert.ok(!server.stderr.includes(PASSWORD));
    for (const file of await filesUnder(server.profile)) {
      const data = await readFile(file);
      assert.ok(!data.includes(Buffer.from(PASSWORD)), file);
    }
  });
});

describe('owner unlock limits', () => {
  test('repeated wrong passwords lock the address out for a while, parallel guesses included', async () => {
    const server = await startServer({ env: { QUILLMOOR_DEV_OWNER_PASSWORD: PASSWORD } });
    try {
      const sockets = await Promise.all(Array.from({ length: 8 }, () => connect(server)));
      const answers = await Promise.all(sockets.map((s) => call(s, 'admin:unlock', { password: 'угадайка' })));
      const wrong = answers.filter((a) => a.error === 'Неверный пароль владельца.').length;
      const limited = answers.filter((a) => a.error === 'Слишком много неверных попыток. Подожди минуту и попробуй снова.').length;
      assert.equal(wrong, 5);
      assert.equal(limited, 3);
      assert.deepEqual(await call(sockets[0], 'admin:unlock', { password: PASSWORD }), {
        ok: false, error: 'Слишком много неверных попыток. Подожди минуту и попробуй снова.',
      }, 'even the right password waits');
      assert.ok(!server.stdout.includes(PASSWORD) && !server.stderr.includes(PASSWORD));
    } finally {
      await server.stop();
    }
  });

  test('without an owner password the unlock is refused', async () => {
    const server = await startServer();
    try {
      const s = await connect(server);
      assert.deepEqual(await call(s, 'admin:unlock', { password: 'anything' }), {
        ok: false, error: 'Пароль владельца на этом сервере не задан. Запусти сервер с паролем владельца.',
      });
    } finally {
      await server.stop();
    }
  });
});
