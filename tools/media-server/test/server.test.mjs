// The media server without a browser: grants, the HTTP and WebSocket entry
// points, signalling messages, bounds and the control interface.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHmac } from 'node:crypto';
import { chmod, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { request } from 'node:https';
import { tmpdir } from 'node:os';
import { dirname, join as joinPath } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';
import {
  AddTrackRequest, ClientInfo, ConnectionSettings, JoinRequest, LeaveRequest, MuteTrackRequest, ParticipantInfo_State,
  Ping, SessionDescription, TrackSource, TrackType, WrappedJoinRequest, WrappedJoinRequest_Compression,
} from '@livekit/protocol';
import { MediaStreamTrack, RTCPeerConnection } from 'werift';
import { decodeJoinRequest } from '../lib/server.mjs';
import { PROTOCOL, closePeer, parseSections } from '../lib/sfu.mjs';
import { GrantError, verifyGrant } from '../lib/token.mjs';
import { API_KEY, SECRET, control, grant, joinRequestQuery, signal, startTestServer } from './helpers.mjs';

const SERVER = joinPath(dirname(fileURLToPath(import.meta.url)), '..', 'server.mjs');

function sign(header, claims, secret = SECRET) {
  const body = `${Buffer.from(JSON.stringify(header)).toString('base64url')}.${Buffer.from(JSON.stringify(claims)).toString('base64url')}`;
  return `${body}.${createHmac('sha256', secret).update(body).digest('base64url')}`;
}

function claims(overrides = {}) {
  const now = Math.floor(Date.now() / 1000);
  return {
    iss: API_KEY, sub: 'peer:abcd', name: 'Аня', nbf: now - 10, exp: now + 600,
    video: { room: 'quillmoor-r', roomJoin: true, canPublish: true, canSubscribe: true }, ...overrides,
  };
}

describe('grants', () => {
  const keys = { apiKey: API_KEY, secret: SECRET };

  test('a grant of the voice server is accepted with its identity, name and room', () => {
    const result = verifyGrant(grant({ peerId: 'sock1', name: 'Боря', roomId: 'r7' }), keys);
    assert.match(result.identity, /^sock1:[0-9a-f]{8}$/);
    assert.equal(result.name, 'Боря');
    assert.equal(result.room, 'quillmoor-r7');
    assert.equal(result.canPublish, true);
  });

  const refused = [
    ['another secret', grant({ secret: 'not-the-secret' })],
    ['another API key', grant({ apiKey: 'other-key' })],
    ['no signature algorithm', sign({ alg: 'none', typ: 'JWT' }, claims()).replace(/\.[^.]*$/, '.')],
    ['a changed claim under the old signature', (() => {
      const [h, , s] = sign({ alg: 'HS256' }, claims()).split('.');
      return `${h}.${Buffer.from(JSON.stringify(claims({ sub: 'intruder:1' }))).toString('base64url')}.${s}`;
    })()],
    ['expired', sign({ alg: 'HS256' }, claims({ exp: Math.floor(Date.now() / 1000) - 3600 }))],
    ['not valid yet', sign({ alg: 'HS256' }, claims({ nbf: Math.floor(Date.now() / 1000) + 3600 }))],
    ['without room join', sign({ alg: 'HS256' }, claims({ video: { room: 'quillmoor-r' } }))],
    ['without identity', sign({ alg: 'HS256' }, claims({ sub: '' }))],
    ['two parts', 'abc.def'],
    ['not base64url', 'a b.c d.e f'],
    ['empty', ''],
    ['too long', `${'a'.repeat(5000)}.b.c`],
  ];
  for (const [what, token] of refused) {
    test(`a grant ${what} is refused`, () => {
      assert.throws(() => verifyGrant(token, keys), GrantError);
    });
  }
});

describe('join request of the single-connection form', () => {
  const wrap = (bytes, compression) => Buffer.from(new WrappedJoinRequest({ joinRequest: bytes, compression }).toBinary()).toString('base64url');

  test('a gzipped request is read back', () => {
    const join = new JoinRequest({ reconnect: true, participantSid: 'PA_x' });
    const decoded = decodeJoinRequest(wrap(gzipSync(join.toBinary()), WrappedJoinRequest_Compression.GZIP));
    assert.equal(decoded.reconnect, true);
    assert.equal(decoded.participantSid, 'PA_x');
  });

  test('a request that inflates beyond the bound or is not gzip is refused', () => {
    const bomb = gzipSync(Buffer.alloc(1024 * 1024));
    assert.throws(() => decodeJoinRequest(wrap(bomb, WrappedJoinRequest_Compression.GZIP)), /bad join request/);
    assert.throws(() => decodeJoinRequest(wrap(Buffer.from('plain'), WrappedJoinRequest_Compression.GZIP)), /bad join request/);
    assert.throws(() => decodeJoinRequest(''), /bad join request/);
  });
});

describe('server', () => {
  let server;
  before(async () => {
    server = await startTestServer({ limits: { participantsPerRoom: 2, rooms: 3, tracksPerParticipant: 2, messageBytes: 8192, resumeWindowMs: 300 } });
  });
  after(() => server.stop());
  after(() => { if (process.env.QM_DEBUG) console.log(server.logs.join('\n')); });

  function get(path, headers = {}) {
    return new Promise((resolve, reject) => {
      request({ host: '127.0.0.1', port: server.port, path, ca: server.cert, headers }, (res) => {
        let body = '';
        res.on('data', (c) => { body += c; });
        res.on('end', () => resolve({ status: res.statusCode, body }));
      }).on('error', reject).end();
    });
  }

  const connect = (token, path, query) => signal(server, token, path, query);

  test('validate answers 200 on /rtc and /rtc/v1 for a good grant, 401 for a bad one, 400 for a bad join request', async () => {
    const good = encodeURIComponent(grant());
    const bad = encodeURIComponent(grant({ secret: 'wrong' }));
    assert.equal((await get(`/rtc/validate?access_token=${good}`)).status, 200);
    assert.equal((await get(`/rtc/v1/validate?access_token=${good}${joinRequestQuery()}`)).status, 200);
    assert.equal((await get(`/rtc/validate?access_token=${bad}`)).status, 401);
    assert.equal((await get(`/rtc/v1/validate?access_token=${bad}${joinRequestQuery()}`)).status, 401);
    assert.equal((await get(`/rtc/v1/validate?access_token=${good}&join_request=AAAA`)).status, 400);
    assert.equal((await get('/elsewhere')).status, 404);
  });

  test('signalling with a bad grant, or on /rtc/v1 without a readable join request, is refused at the upgrade', async () => {
    assert.equal(await connect(grant({ secret: 'wrong' })).failed, 401);
    assert.equal(await connect(grant({ secret: 'wrong' }), '/rtc/v1', joinRequestQuery()).failed, 401);
    assert.equal(await connect(grant(), '/rtc/v1').failed, 400);
    assert.equal(await connect(grant(), '/rtc/v1', '&join_request=not-a-request').failed, 400);
  });

  test('the token is read from Authorization: Bearer as from access_token, on every endpoint, with the same checks', async () => {
    const good = grant({ peerId: 'hdr', roomId: 'hdr' });
    const bad = grant({ peerId: 'hdr', roomId: 'hdr', secret: 'wrong' });
    const expired = sign({ alg: 'HS256', typ: 'JWT' }, claims({ sub: 'hdr:1', exp: Math.floor(Date.now() / 1000) - 3600 }));
    const cases = [
      [{ header: `Bearer ${good}` }, 'joins'],
      [{ query: good }, 'joins'],
      [{ header: `Bearer ${bad}` }, 401],
      [{ header: `Bearer ${expired}` }, 401],
      [{ header: `Bearer ${good}x` }, 401],
      [{ header: `Basic ${good}` }, 401],
      [{ header: 'Bearer ' }, 401],
      // The header is the one that counts, as in LiveKit's server.
      [{ header: `Bearer ${bad}`, query: good }, 401],
    ];
    for (const [how, want] of cases) {
      const what = JSON.stringify(how).slice(0, 60);
      const headers = how.header === undefined ? {} : { Authorization: how.header };
      const query = how.query === undefined ? '' : `access_token=${encodeURIComponent(how.query)}`;
      for (const path of ['/rtc/validate', '/rtc/v1/validate']) {
        const { status } = await get(`${path}?${query}${path.includes('v1') ? joinRequestQuery() : ''}`, headers);
        assert.equal(status, want === 'joins' ? 200 : want, `${path} with ${what}`);
      }
      for (const path of ['/rtc', '/rtc/v1']) {
        const client = signal(server, how.query, path, path === '/rtc/v1' ? joinRequestQuery() : '', { authorization: how.header });
        if (want === 'joins') {
          assert.match((await client.next('join')).participant.identity, /^hdr:/, `${path} with ${what}`);
          client.leave();
          await client.closed;
        } else {
          assert.equal(await client.failed, want, `${path} with ${what}`);
        }
      }
    }
  });

  test('the join answer names the protocol spoken, the room with its counts and timeouts, the codecs and the client protocol; room updates follow', async () => {
    const started = Date.now();
    const a = connect(grant({ peerId: 'one', roomId: 'counts' }), '/rtc/v1', joinRequestQuery({
      clientInfo: new ClientInfo({ protocol: 18, clientProtocol: 3 }),
      connectionSettings: new ConnectionSettings({ autoSubscribe: true }),
    }));
    const joinA = await a.next('join');
    assert.equal(joinA.serverInfo.protocol, PROTOCOL);
    const created = Number(joinA.room.creationTimeMs);
    assert.ok(created >= started - 1000 && created <= Date.now() + 1000, `created at ${created}`);
    assert.equal(joinA.room.creationTime, joinA.room.creationTimeMs / 1000n);
    assert.equal(joinA.room.numParticipants, 1);
    assert.equal(joinA.room.numPublishers, 0);
    assert.equal(joinA.room.departureTimeout, 20);
    assert.ok(joinA.room.emptyTimeout > 0);
    assert.deepEqual(joinA.enabledPublishCodecs.map((c) => c.mime), ['audio/opus', 'video/VP8']);
    assert.deepEqual(joinA.room.enabledCodecs.map((c) => c.mime), ['audio/opus', 'video/VP8']);
    assert.equal(joinA.participant.clientProtocol, 3);

    const b = connect(grant({ peerId: 'two', roomId: 'counts' }), '/rtc', '&protocol=16&client_protocol=1');
    const joinB = await b.next('join');
    assert.equal(joinB.room.sid, joinA.room.sid);
    assert.equal(joinB.room.numParticipants, 2);
    assert.equal(joinB.room.creationTimeMs, joinA.room.creationTimeMs);
    assert.equal(joinB.participant.clientProtocol, 1);
    assert.equal(joinB.otherParticipants[0].clientProtocol, 3);
    assert.equal((await a.next('roomUpdate', (u) => u.room.numParticipants === 2)).room.sid, joinA.room.sid);
    assert.deepEqual(Object.fromEntries(server.layers().filter((p) => p.room === 'quillmoor-counts').map((p) => [p.identity.split(':')[0], p.signalPath])),
      { one: '/rtc/v1', two: '/rtc' });

    b.leave();
    await a.next('roomUpdate', (u) => u.room.numParticipants === 1);
    a.leave();
    await a.closed;
    // An empty room stays for its departure timeout: who comes back finds it.
    const c = connect(grant({ peerId: 'three', roomId: 'counts' }), '/rtc/v1', joinRequestQuery());
    assert.equal((await c.next('join')).room.sid, joinA.room.sid);
    c.leave();
    await c.closed;
  });

  test('join, presence updates, ping, publish, mute and leave', async () => {
    const a = connect(grant({ peerId: 'a1', name: 'Аня', roomId: 'j' }));
    const joinA = await a.next('join');
    assert.match(joinA.participant.identity, /^a1:/);
    assert.equal(joinA.participant.name, 'Аня');
    assert.equal(joinA.room.name, 'quillmoor-j');
    assert.equal(joinA.otherParticipants.length, 0);
    assert.equal(joinA.subscriberPrimary, false);
    assert.ok(joinA.pingInterval > 0 && joinA.pingTimeout > joinA.pingInterval);

    const b = connect(grant({ peerId: 'b1', name: 'Боря', roomId: 'j' }));
    const joinB = await b.next('join');
    assert.deepEqual(joinB.otherParticipants.map((p) => p.sid), [joinA.participant.sid]);
    const seen = await a.next('update', (u) => u.participants.some((p) => p.sid === joinB.participant.sid));
    assert.equal(seen.participants[0].state, ParticipantInfo_State.ACTIVE);

    a.send({ case: 'pingReq', value: new Ping({ timestamp: 1234n }) });
    assert.equal((await a.next('pongResp')).lastPingTimestamp, 1234n);
    a.send({ case: 'ping', value: 99n });
    assert.ok((await a.next('pong')) > 0n);

    a.send({ case: 'addTrack', value: new AddTrackRequest({ cid: 'mic-1', name: 'quillmoor-audio', type: TrackType.AUDIO, source: TrackSource.MICROPHONE }) });
    const published = await a.next('trackPublished');
    assert.equal(published.cid, 'mic-1');
    assert.match(published.track.sid, /^TR_/);
    a.send({ case: 'addTrack', value: new AddTrackRequest({ cid: 'mic-1', name: 'quillmoor-audio', type: TrackType.AUDIO }) });
    assert.equal((await a.next('trackPublished')).track.sid, published.track.sid, 'a repeated request gets the same track');
    a.send({ case: 'addTrack', value: new AddTrackRequest({ cid: 'cam-1', name: 'quillmoor-camera', type: TrackType.VIDEO }) });
    await a.next('trackPublished');
    a.send({ case: 'addTrack', value: new AddTrackRequest({ cid: 'screen-1', name: 'quillmoor-screen', type: TrackType.VIDEO }) });
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(a.messages.filter((m) => m.case === 'trackPublished').length, 0, 'the third track is over the bound');
    assert.ok(server.logs.some((l) => /too many tracks/.test(l)));
    a.send({ case: 'mute', value: new MuteTrackRequest({ sid: published.track.sid, muted: true }) });

    b.send({ case: 'leave', value: new LeaveRequest({}) });
    const gone = await a.next('update', (u) => u.participants.some((p) => p.sid === joinB.participant.sid && p.state === ParticipantInfo_State.DISCONNECTED));
    assert.ok(gone);
    assert.equal((await b.closed).code, 1000);
    assert.equal(server.layers().length, 1);
    a.leave();
    await a.closed;
  });

  test('a full room, too many rooms and oversized messages are refused', async () => {
    const first = connect(grant({ peerId: 'f1', roomId: 'full' }));
    await first.next('join');
    const second = connect(grant({ peerId: 'f2', roomId: 'full' }));
    await second.next('join');
    const third = connect(grant({ peerId: 'f3', roomId: 'full' }));
    assert.equal((await third.closed).code, 1008);
    assert.equal(third.messages.length, 0);

    const others = [connect(grant({ peerId: 'r1', roomId: 'other-1' })), connect(grant({ peerId: 'r2', roomId: 'other-2' }))];
    await Promise.all(others.map((o) => o.next('join')));
    const tooMany = connect(grant({ peerId: 'r3', roomId: 'other-3' }));
    assert.equal((await tooMany.closed).code, 1008);

    first.ws.send(Buffer.alloc(9000));
    assert.equal((await first.closed).code, 1009);
    second.send({ case: 'offer', value: { type: 'offer', sdp: 'v=0\r\n'.repeat(12_000), id: 1 } });
    await new Promise((r) => setTimeout(r, 200));
    for (const c of [second, ...others]) c.leave();
    await Promise.all([second, ...others].map((c) => c.closed));
    // The dropped one is kept for a resume, then removed with its room.
    while (server.layers().length > 0) await new Promise((r) => setTimeout(r, 50));
  });

  test('a second connection of the same identity replaces the first', async () => {
    const token = grant({ peerId: 'twice', roomId: 'dup' });
    const one = connect(token);
    await one.next('join');
    const two = connect(token);
    await two.next('join');
    assert.ok(await one.next('leave'));
    assert.equal(server.layers().filter((p) => p.room === 'quillmoor-dup').length, 1);
    two.leave();
    await two.closed;
  });

  test('a resume keeps the participant; a resume of an unknown one asks for a full join', async () => {
    const token = grant({ peerId: 'res', roomId: 'resume' });
    const first = connect(token);
    const join = await first.next('join');
    const result = await control(server, 'POST', 'drop-signal', { who: 'res' });
    assert.deepEqual(JSON.parse(result.body), { matched: 1 });
    await first.closed;
    const again = connect(token, '/rtc', `&reconnect=1&sid=${join.participant.sid}`);
    assert.ok(await again.next('reconnect'));
    assert.equal(server.layers().find((p) => p.sid === join.participant.sid)?.signalConnected, true);
    const stranger = connect(token, '/rtc', '&reconnect=1&sid=PA_unknown');
    const leave = await stranger.next('leave');
    assert.equal(leave.canReconnect, true);
    again.leave();
    await again.closed;
  });

  test('the control interface needs its token and checks its input', async () => {
    assert.equal((await control(server, 'GET', 'participants', undefined, 'wrong')).status, 401);
    assert.equal((await control(server, 'GET', 'participants')).status, 200);
    assert.equal((await control(server, 'POST', 'loss', { who: 'x', ratio: 2 })).status, 400);
    assert.equal((await control(server, 'POST', 'loss', { who: 'nobody', ratio: 0.5 })).body, '{"matched":0}');
    assert.equal((await control(server, 'POST', 'unknown', {})).status, 404);
  });
});

describe('one peer connection (/rtc/v1)', () => {
  let server;
  before(async () => { server = await startTestServer(); });
  after(() => server.stop());

  test('on one connection the tracks go on the client\'s receiving sections; the server asks for the sections it lacks', async () => {
    const pc = new RTCPeerConnection({ bundlePolicy: 'max-bundle' });
    pc.addTransceiver('audio', { direction: 'recvonly' });
    await pc.setLocalDescription(await pc.createOffer());
    const viewer = signal(server, grant({ peerId: 'ear', roomId: 'single' }), '/rtc/v1', joinRequestQuery({
      publisherOffer: new SessionDescription({ type: 'offer', sdp: pc.localDescription.sdp, id: 1 }),
    }));
    await viewer.next('join');
    const first = await viewer.next('answer');
    assert.equal(first.id, 1);
    assert.equal(parseSections(first.sdp)[0].direction, 'inactive', 'nothing to send yet');
    await pc.setRemoteDescription({ type: 'answer', sdp: first.sdp });
    const offerAgain = async (id) => {
      await pc.setLocalDescription(await pc.createOffer());
      viewer.send({ case: 'offer', value: new SessionDescription({ type: 'offer', sdp: pc.localDescription.sdp, id }) });
      const answer = await viewer.next('answer', (a) => a.id === id);
      await pc.setRemoteDescription({ type: 'answer', sdp: answer.sdp });
      return answer;
    };
    const trackOf = (peerId) => server.layers().find((p) => p.identity.startsWith(`${peerId}:`)).published[0].sid;

    // A microphone is published: the free section takes it after one more offer.
    const talker = await publish(server, 'mouth', 'single', ['audio']);
    const ask = await viewer.next('mediaSectionsRequirement');
    assert.deepEqual([ask.numAudios, ask.numVideos], [0, 0]);
    const second = await offerAgain(2);
    const [section] = parseSections(second.sdp);
    assert.equal(section.direction, 'sendonly');
    assert.deepEqual(second.midToTrackId, { [section.mid]: trackOf('mouth') });
    assert.doesNotMatch(second.sdp, /transport-cc|ccm fir/, 'the answer names only the feedback the server gives');
    assert.match(second.sdp, new RegExp(`a=msid:PA_[\\w-]+\\|${trackOf('mouth')} ${trackOf('mouth')}`));
    await viewer.next('roomUpdate', (u) => u.room.numPublishers === 1);

    // A second one finds no free section: the server asks for one.
    const other = await publish(server, 'mouth2', 'single', ['audio']);
    const more = await viewer.next('mediaSectionsRequirement');
    assert.deepEqual([more.numAudios, more.numVideos], [1, 0]);
    pc.addTransceiver('audio', { direction: 'recvonly' });
    const third = await offerAgain(3);
    assert.deepEqual(parseSections(third.sdp).map((s) => s.direction), ['sendonly', 'sendonly']);
    assert.deepEqual(Object.values(third.midToTrackId).sort(), [trackOf('mouth'), trackOf('mouth2')].sort());

    // Its publisher leaves: the section is answered inactive at the next offer.
    other.client.leave();
    await other.client.closed;
    await viewer.next('roomUpdate', (u) => u.room.numParticipants === 2);
    const fourth = await offerAgain(4);
    assert.deepEqual(parseSections(fourth.sdp).map((s) => s.direction), ['sendonly', 'inactive']);
    assert.deepEqual(Object.values(fourth.midToTrackId), [trackOf('mouth')]);

    talker.client.leave();
    viewer.leave();
    await Promise.all([talker.client.closed, viewer.closed]);
    await Promise.all([closePeer(pc), closePeer(talker.pc), closePeer(other.pc)]);
  });
});

describe('TURN in join answers', () => {
  const TURN_SECRET = 'turn-secret-shared-with-coturn';
  const TURN_URL = 'turn:192.0.2.7:3478?transport=udp';

  test('every join and resume answer carries the TURN server with a fresh credential of its own, never the secret', async () => {
    const server = await startTestServer({ turn: { urls: TURN_URL, secret: TURN_SECRET } });
    const plain = await startTestServer();
    try {
      const token = grant({ peerId: 'ta', roomId: 'turn' });
      const a = signal(server, token);
      const b = signal(server, grant({ peerId: 'tb', roomId: 'turn' }));
      const joins = [await a.next('join'), await b.next('join')];
      assert.equal((await control(server, 'POST', 'drop-signal', { who: 'ta' })).status, 200);
      await a.closed;
      const again = signal(server, token, '/rtc', `&reconnect=1&sid=${joins[0].participant.sid}`);
      const answers = [...joins, await again.next('reconnect')];
      const before = Math.floor(Date.now() / 1000);
      for (const answer of answers) {
        assert.equal(answer.iceServers.length, 1);
        const [ice] = answer.iceServers;
        assert.deepEqual(ice.urls, [TURN_URL]);
        const expiry = Number(ice.username.split(':')[0]);
        assert.ok(expiry > before + 3600 && expiry <= before + 6 * 3600 + 5, `expiry ${expiry - before} s ahead`);
        assert.equal(ice.credential, createHmac('sha1', TURN_SECRET).update(ice.username).digest('base64'));
        assert.ok(!Buffer.from(answer.toBinary()).includes(TURN_SECRET), 'the secret is not in the answer');
      }
      assert.equal(new Set(answers.map((answer) => answer.iceServers[0].username)).size, 3, 'each answer has its own user name');

      const c = signal(plain, grant({ peerId: 'tc', roomId: 'turn' }));
      assert.deepEqual((await c.next('join')).iceServers, [], 'no TURN server, no ICE servers');
    } finally {
      await server.stop();
      await plain.stop();
    }
  });

  test('the command line takes the TURN server, and refuses a secret others may read', async () => {
    const dir = await mkdtemp(joinPath(tmpdir(), 'qm-media-turn-'));
    const run = (args) => new Promise((resolve) => {
      const child = spawn(process.execPath, [SERVER, '--api-key', API_KEY, '--profile', joinPath(dir, 'profile'), ...args], {
        env: { ...process.env, QUILLMOOR_MEDIA_API_SECRET: SECRET },
      });
      let stdout = '';
      let stderr = '';
      child.stdout.on('data', (chunk) => {
        stdout += chunk;
        if (/^listening /m.test(stdout)) child.kill('SIGTERM');
      });
      child.stderr.on('data', (chunk) => { stderr += chunk; });
      child.on('close', (code) => resolve({ code, stdout, stderr }));
    });
    try {
      const secretFile = joinPath(dir, 'turn-secret');
      await writeFile(secretFile, `${TURN_SECRET}\n`, { mode: 0o600 });
      const good = await run(['--turn-url', TURN_URL, '--turn-secret-file', secretFile]);
      assert.match(good.stdout, /^listening wss:\/\/127\.0\.0\.1:\d+ /m);
      assert.match(good.stderr, /TURN turn:192\.0\.2\.7:3478\?transport=udp/);
      assert.ok(!`${good.stdout}${good.stderr}`.includes(TURN_SECRET), 'the secret is never printed');

      await chmod(secretFile, 0o644);
      const refused = await run(['--turn-url', TURN_URL, '--turn-secret-file', secretFile]);
      assert.equal(refused.code, 2);
      assert.match(refused.stderr, /readable by its owner only/);
      assert.ok(!refused.stderr.includes(TURN_SECRET));
      const alone = await run(['--turn-url', TURN_URL]);
      assert.equal(alone.code, 2);
      assert.match(alone.stderr, /--turn-url needs --turn-secret-file/);
    } finally {
      await rm(dir, { recursive: true, force: true });
    }
  });
});

describe('stopping', () => {
  const udpSockets = () => process.getActiveResourcesInfo().filter((name) => name === 'UDPWrap').length;
  // A closed socket's handle goes at the next turn of the event loop.
  async function assertNoSocketsBeyond(baseline, what) {
    const deadline = Date.now() + 2000;
    while (udpSockets() > baseline && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 20));
    assert.equal(udpSockets(), baseline, what);
  }


  test('stop closes every peer connection with its sockets, also after answers that bundle several sections', async () => {
    const baseline = udpSockets();
    const server = await startTestServer();
    const publisher = await publish(server, 'cam', 'stop', ['audio', 'video']);
    // The viewer is offered both tracks in one offer and answers with them bundled.
    const viewer = signal(server, grant({ peerId: 'viewer', roomId: 'stop' }));
    await viewer.next('join');
    const pc = new RTCPeerConnection({ bundlePolicy: 'max-bundle' });
    const offer = await viewer.next('offer');
    assert.equal(parseSections(offer.sdp).length, 2);
    await pc.setRemoteDescription({ type: 'offer', sdp: offer.sdp });
    await pc.setLocalDescription(await pc.createAnswer());
    viewer.send({ case: 'answer', value: new SessionDescription({ type: 'answer', sdp: pc.localDescription.sdp, id: offer.id }) });
    // A third one leaves before the stop: its close is waited for too.
    const leaver = await publish(server, 'leaver', 'stop', ['audio']);
    leaver.client.leave();
    await leaver.client.closed;
    await waitUntil(() => server.layers().length === 2);
    await Promise.all([closePeer(pc), closePeer(publisher.pc), closePeer(leaver.pc)]);

    await server.stop();
    await assertNoSocketsBeyond(baseline, 'no UDP socket is left open');
  });

  // werift binds a gathering socket a few steps after it starts gathering.
  test('a peer connection closed at any point of its gathering leaves no socket', async () => {
    const baseline = udpSockets();
    for (let ticks = 0; ticks <= 12; ticks += 1) {
      const pc = new RTCPeerConnection({ bundlePolicy: 'max-bundle', iceUseIpv6: false });
      pc.addTransceiver('audio', { direction: 'sendonly' });
      const offer = await pc.createOffer();
      pc.setLocalDescription(offer).catch(() => undefined);
      for (let i = 0; i < ticks; i += 1) await Promise.resolve();
      await closePeer(pc);
      await assertNoSocketsBeyond(baseline, `closed ${ticks} microtasks into gathering`);
    }
  });
});

async function waitUntil(check, ms = 10_000) {
  const deadline = Date.now() + ms;
  while (!check()) {
    if (Date.now() > deadline) throw new Error('timed out');
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

// A werift client that publishes `kinds` on its publishing connection, as livekit-client does.
async function publish(server, peerId, roomId, kinds) {
  const client = signal(server, grant({ peerId, roomId }));
  await client.next('join');
  const pc = new RTCPeerConnection({ bundlePolicy: 'max-bundle' });
  for (const kind of kinds) {
    const track = new MediaStreamTrack({ kind });
    const transceiver = pc.addTransceiver(track, { direction: 'sendonly', streams: [{ id: `${peerId}-stream` }] });
    transceiver.sender.trackId = track.id;
    const type = kind === 'audio' ? TrackType.AUDIO : TrackType.VIDEO;
    client.send({ case: 'addTrack', value: new AddTrackRequest({ cid: track.id, name: `quillmoor-${kind}`, type }) });
    await client.next('trackPublished');
  }
  await pc.setLocalDescription(await pc.createOffer());
  client.send({ case: 'offer', value: new SessionDescription({ type: 'offer', sdp: pc.localDescription.sdp, id: 1 }) });
  await pc.setRemoteDescription({ type: 'answer', sdp: (await client.next('answer')).sdp });
  return { client, pc };
}
