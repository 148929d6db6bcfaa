import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { call, connect, join, next, settle, startServer } from './helpers.mjs';

const PARTICIPANT_KEYS = ['camera', 'id', 'muted', 'name', 'screenAudio', 'screenAudioSupported', 'sharing'];

describe('rooms, participants and chat', () => {
  let server;
  before(async () => { server = await startServer(); });
  after(async () => { await server.stop(); });

  test('the room list arrives on connect and after every join and leave', async () => {
    const a = await connect(server);
    const initial = await next(a, 'room:list');
    assert.deepEqual(initial, [{ id: 'general', name: 'Общий', topic: 'Канал для всех', count: 0 }]);

    const b = await connect(server);
    await next(b, 'room:list');
    await join(a, 'general', 'Аня');
    assert.equal((await next(b, 'room:list')).find((r) => r.id === 'general').count, 1);
    a.emit('room:leave');
    assert.equal((await next(b, 'room:list')).find((r) => r.id === 'general').count, 0);
    await join(a, 'general', 'Аня');
    await next(b, 'room:list', (list) => list[0].count === 1);
    a.disconnect();
    assert.equal((await next(b, 'room:list')).find((r) => r.id === 'general').count, 0, 'a dropped connection leaves the room');
    assert.equal(b.seen['peer:left'], undefined, 'peer:left goes only to the room');
    b.disconnect();
  });

  test('joining answers with self and peers; the others see peer:joined and peer:left', async () => {
    const a = await connect(server);
    const b = await connect(server);
    const c = await connect(server);

    const ackA = await join(a, 'general', '  Аня  ', { muted: true });
    assert.equal(ackA.ok, true);
    assert.deepEqual(Object.keys(ackA.self).sort(), PARTICIPANT_KEYS);
    assert.deepEqual(ackA.self, {
      id: a.id, name: 'Аня', muted: true, camera: false, sharing: false, screenAudio: false, screenAudioSupported: true,
    });
    assert.deepEqual(ackA.peers, []);
    assert.equal(ackA.media, undefined, 'mesh mode grants no media server');

    const ackB = await join(b, 'general', 'Борис', { screenAudioSupported: false });
    assert.equal(ackB.self.id, b.id);
    assert.deepEqual(ackB.peers.map((p) => p.id), [a.id], 'peers lists the others, not self');
    const joined = await next(a, 'peer:joined');
    assert.deepEqual(joined, ackB.self);

    const ackC = await join(c, 'general', 'Вера');
    assert.deepEqual(ackC.peers.map((p) => p.name), ['Аня', 'Борис'], 'peers in arrival order');

    b.emit('room:leave');
    assert.equal(await next(a, 'peer:left'), b.id);
    assert.equal(await next(c, 'peer:left'), b.id);
    const cId = c.id;
    c.disconnect();
    assert.equal(await next(a, 'peer:left'), cId);
    await settle(b);
    assert.deepEqual(b.seen['peer:left'] ?? [], [], 'who left hears nothing about the room any more');
    a.disconnect();
    b.disconnect();
  });

  test('a join is refused with a reason when its payload is bad', async () => {
    const a = await connect(server);
    const cases = [
      [{ roomId: 'general', name: '' }, 'Напиши имя: от 1 до 32 символов.'],
      [{ roomId: 'general', name: '   ' }, 'Напиши имя: от 1 до 32 символов.'],
      [{ roomId: 'general', name: 'я'.repeat(33) }, 'Напиши имя: от 1 до 32 символов.'],
      [{ roomId: 'general', name: 42 }, 'Напиши имя: от 1 до 32 символов.'],
      [{ roomId: 'nope', name: 'Аня' }, 'Такого канала больше нет. Выбери другой.'],
      [{ roomId: { $ne: 1 }, name: 'Аня' }, 'Такого канала больше нет. Выбери другой.'],
      ['general', 'Сервер не понял запрос. Обнови Quillmoor и попробуй снова.'],
      [null, 'Сервер не понял запрос. Обнови Quillmoor и попробуй снова.'],
    ];
    for (const [payload, error] of cases) {
      assert.deepEqual(await call(a, 'room:join', payload), { ok: false, error }, JSON.stringify(payload));
    }
    const ok = await join(a, 'general', 'я'.repeat(32));
    assert.equal(ok.ok, true, '32 characters are allowed');
    a.disconnect();
  });

  test('peer:state updates only the boolean flags and reaches the whole room', async () => {
    const a = await connect(server);
    const b = await connect(server);
    const outside = await connect(server);
    await join(a, 'general', 'Аня');
    await join(b, 'general', 'Борис');

    a.emit('peer:state', { camera: true, sharing: true, name: 'Хакер', id: 'x', muted: 'yes' });
    const state = await next(b, 'peer:state');
    assert.deepEqual(state, {
      id: a.id, name: 'Аня', muted: false, camera: true, sharing: true, screenAudio: false, screenAudioSupported: true,
    });
    assert.deepEqual(await next(a, 'peer:state'), state, 'the sender gets its own record too');

    // Malformed states are dropped; the next good one is the first to arrive.
    a.emit('peer:state', 'muted');
    a.emit('peer:state', { muted: 1 });
    a.emit('peer:state', { muted: true });
    assert.equal((await next(b, 'peer:state')).muted, true);
    assert.equal(b.seen['peer:state'].length, 2);

    await settle(outside);
    assert.equal(outside.seen['peer:state'], undefined, 'no state outside the room');
    for (const s of [a, b, outside]) s.disconnect();
  });

  test('chat is relayed to the room with id, author and time; bad messages are dropped', async () => {
    const a = await connect(server);
    const b = await connect(server);
    const outside = await connect(server);
    await join(a, 'general', 'Аня');
    await join(b, 'general', 'Борис');

    outside.emit('chat:send', { text: 'не в комнате' });
    a.emit('chat:send', { text: '   ' });
    a.emit('chat:send', { text: 'x'.repeat(501) });
    a.emit('chat:send', { text: ['привет'] });
    a.emit('chat:send');
    a.emit('chat:send', { text: '  Привет всем  ' });
    const message = await next(b, 'chat:message');
    assert.equal(message.text, 'Привет всем');
    assert.equal(message.name, 'Аня');
    assert.equal(typeof message.id, 'string');
    assert.ok(Math.abs(new Date(message.time).getTime() - Date.now()) < 60_000, 'time is a date value');
    assert.deepEqual(await next(a, 'chat:message'), message, 'the author gets its own line back');

    b.emit('chat:send', { text: 'y'.repeat(500) });
    const second = await next(a, 'chat:message');
    assert.equal(second.text.length, 500);
    assert.notEqual(second.id, message.id);
    await settle(outside);
    assert.equal(outside.seen['chat:message'], undefined);
    for (const s of [a, b, outside]) s.disconnect();
  });

  test('connection:ping is acknowledged, with or without a payload', async () => {
    const a = await connect(server);
    assert.deepEqual(await call(a, 'connection:ping'), { ok: true });
    assert.deepEqual(await call(a, 'connection:ping', { junk: true }), { ok: true });
    a.disconnect();
  });

  test('garbage on every event never brings the server down', async () => {
    const a = await connect(server);
    await join(a, 'general', 'Аня');
    const events = [
      'room:join', 'room:leave', 'room:create', 'room:delete', 'peer:state', 'chat:send', 'connection:ping',
      'media:refresh-request', 'webrtc:offer', 'webrtc:answer', 'webrtc:candidate', 'admin:unlock',
      'admin:moderation:list', 'admin:moderation:apply', 'admin:moderation:remove', 'unknown:event',
    ];
    const junk = [undefined, null, 0, 'x', [], [1, 2], { to: null }, { to: a.id, description: 5, candidate: [] }, { __proto__: { ok: 1 } }];
    for (const event of events) {
      for (const value of junk) {
        a.emit(event, value);
        a.emit(event, value, () => {});
      }
    }
    const b = await connect(server);
    assert.equal((await call(b, 'connection:ping')).ok, true);
    a.disconnect();
    b.disconnect();
  });
});
