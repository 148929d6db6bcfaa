import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { call, connect, join, next, settle, startServer } from './helpers.mjs';

const OFFER = { type: 'offer', sdp: 'v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n' };
const ANSWER = { type: 'answer', sdp: 'v=0\r\no=- 3 4 IN IP4 127.0.0.1\r\n' };
const CANDIDATE = { candidate: 'candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host', sdpMid: '0', sdpMLineIndex: 0, usernameFragment: 'abcd' };

describe('WebRTC relay and fresh-video requests', () => {
  let server;
  let a;
  let b;
  let c;
  before(async () => {
    server = await startServer();
    [a, b, c] = await Promise.all([connect(server), connect(server), connect(server)]);
    await join(a, 'general', 'Аня');
    await join(b, 'general', 'Борис');
  });
  after(async () => { await server.stop(); });

  test('offers, answers and candidates reach the addressee with the sender id in `to`', async () => {
    a.emit('webrtc:offer', { to: b.id, description: OFFER, media: { 1: 'camera', 2: 'screen' } });
    assert.deepEqual(await next(b, 'webrtc:offer'), { to: a.id, description: OFFER, media: { 1: 'camera', 2: 'screen' } });

    b.emit('webrtc:answer', { to: a.id, description: ANSWER, media: { 1: 'camera', 3: 'screenAudio' } });
    assert.deepEqual(await next(a, 'webrtc:answer'), { to: b.id, description: ANSWER, media: { 1: 'camera', 3: 'screenAudio' } });

    a.emit('webrtc:candidate', { to: b.id, candidate: CANDIDATE, extra: 'dropped' });
    assert.deepEqual(await next(b, 'webrtc:candidate'), { to: a.id, candidate: CANDIDATE });
    await settle(a);
    assert.equal(a.seen['webrtc:offer'], undefined, 'nothing echoes back to the sender');
  });

  test('simultaneous offers reach each side naming the other', async () => {
    a.emit('webrtc:offer', { to: b.id, description: OFFER, media: {} });
    b.emit('webrtc:offer', { to: a.id, description: OFFER, media: {} });
    const [atB, atA] = await Promise.all([next(b, 'webrtc:offer'), next(a, 'webrtc:offer')]);
    assert.equal(atB.to, a.id);
    assert.equal(atA.to, b.id);
  });

  test('relays only between participants of the same room and drops malformed messages', async () => {
    const dropped = [
      // c is connected but in no room.
      [c, 'webrtc:offer', { to: a.id, description: OFFER, media: {} }],
      [a, 'webrtc:offer', { to: c.id, description: OFFER, media: {} }],
      [a, 'webrtc:offer', { to: a.id, description: OFFER, media: {} }],
      [a, 'webrtc:offer', { to: 'nobody', description: OFFER, media: {} }],
      [a, 'webrtc:offer', { to: b.id, description: { type: 'bogus', sdp: '' }, media: {} }],
      [a, 'webrtc:offer', { to: b.id, description: { type: 'offer', sdp: 5 }, media: {} }],
      [a, 'webrtc:offer', { to: b.id, description: OFFER, media: { 0: 'audio' } }],
      [a, 'webrtc:offer', { to: b.id, description: OFFER, media: ['camera'] }],
      [a, 'webrtc:answer', { to: b.id, description: 'sdp' }],
      [a, 'webrtc:candidate', { to: b.id, candidate: 'candidate:1' }],
      [a, 'webrtc:candidate', { to: b.id, candidate: { candidate: 'x', sdpMLineIndex: -1 } }],
      [a, 'webrtc:candidate', { to: b.id }],
    ];
    for (const [from, event, payload] of dropped) from.emit(event, payload);
    a.emit('webrtc:candidate', { to: b.id, candidate: { candidate: '' } });
    assert.deepEqual(await next(b, 'webrtc:candidate'), { to: a.id, candidate: { candidate: '' } }, 'the only relayed message');
    await settle(b);
    await settle(a);
    assert.equal(b.seen['webrtc:offer']?.length, 2, 'no dropped offer arrived');
    assert.equal(b.seen['webrtc:answer'], undefined);
    assert.equal(a.seen['webrtc:offer']?.length, 1);
  });

  test('media:refresh-request is passed on and the addressee\'s answer comes back', async () => {
    const answers = [{ ok: true }, { ok: false, error: 'Демонстрация экрана уже остановлена.' }, 'nonsense'];
    b.on('media:refresh', (request, ack) => {
      assert.deepEqual(request, { from: a.id, kind: b.refreshKind });
      ack(answers.shift());
    });
    b.refreshKind = 'camera';
    assert.deepEqual(await call(a, 'media:refresh-request', { to: b.id, kind: 'camera' }), { ok: true });
    b.refreshKind = 'screen';
    assert.deepEqual(await call(a, 'media:refresh-request', { to: b.id, kind: 'screen' }), { ok: false, error: 'Демонстрация экрана уже остановлена.' });
    assert.deepEqual(await call(a, 'media:refresh-request', { to: b.id, kind: 'screen' }), { ok: false, error: 'Участник не смог отправить видео заново.' });
    assert.equal(b.seen['media:refresh'].length, 3);
  });

  test('media:refresh-request to someone outside the room or with a bad kind is refused', async () => {
    const before = b.seen['media:refresh']?.length ?? 0;
    const cases = [
      [a, { to: c.id, kind: 'camera' }, 'Участник уже отключился.'],
      [a, { to: 'gone', kind: 'camera' }, 'Участник уже отключился.'],
      [c, { to: b.id, kind: 'camera' }, 'Участник уже отключился.'],
      [a, { to: b.id, kind: 'audio' }, 'Сервер не понял запрос. Обнови Quillmoor и попробуй снова.'],
      [a, null, 'Сервер не понял запрос. Обнови Quillmoor и попробуй снова.'],
    ];
    for (const [from, payload, error] of cases) {
      assert.deepEqual(await call(from, 'media:refresh-request', payload), { ok: false, error }, JSON.stringify(payload));
    }
    await settle(b);
    assert.equal(b.seen['media:refresh']?.length ?? 0, before);
  });
});
