// Socket.IO events between the clients and the server: rooms, participants,
// chat, the WebRTC relay, fresh-video requests, the owner's channel
// management and moderation.
import { randomUUID } from 'node:crypto';
import { createMediaToken } from './livekit.mjs';
import { MAX_BAN_MINUTES, formatRuDateTime } from './bans.mjs';
import { MAX_ROOM_NAME, MAX_ROOM_TOPIC } from './rooms.mjs';
import { boundedText, isPlainObject, isShortId, splitArgs } from './validate.mjs';

const MAX_NAME = 32;
const MAX_CHAT = 500;
const MAX_REASON = 200;
const MAX_SDP = 200_000;
const MAX_CANDIDATE = 4096;
const MEDIA_KINDS = new Set(['camera', 'screen', 'screenAudio']);
const REFRESH_KINDS = new Set(['camera', 'screen']);
const DESCRIPTION_TYPES = new Set(['offer', 'answer', 'pranswer', 'rollback']);
const REFRESH_TIMEOUT_MS = 10_000;
const CHAT_BURST = 10;
const CHAT_REFILL_MS = 500;
const STATE_FLAGS = ['muted', 'camera', 'sharing', 'screenAudio'];

export const TEXTS = {
  badRequest: 'Сервер не понял запрос. Обнови Quillmoor и попробуй снова.',
  badName: `Напиши имя: от 1 до ${MAX_NAME} символов.`,
  noRoom: 'Такого канала больше нет. Выбери другой.',
  needsMediaServer: 'Этот сервер работает через медиасервер. Обнови Quillmoor и попробуй снова.',
  peerGone: 'Участник уже отключился.',
  peerNoAnswer: 'Участник не ответил. Проверь подключение и попробуй снова.',
  refreshFailed: 'Участник не смог отправить видео заново.',
  notAdmin: 'Сначала войди как администратор.',
  noPassword: 'Пароль владельца на этом сервере не задан. Запусти сервер с паролем владельца.',
  enterPassword: 'Введи пароль владельца.',
  wrongPassword: 'Неверный пароль владельца.',
  tooManyAttempts: 'Слишком много неверных попыток. Подожди минуту и попробуй снова.',
  unlockRunning: 'Пароль уже проверяется. Дождись ответа.',
  badRoomName: `Название канала: от 1 до ${MAX_ROOM_NAME} символов.`,
  badRoomTopic: `Описание канала: не длиннее ${MAX_ROOM_TOPIC} символов.`,
  targetGone: 'Участник уже отключился. Обнови список.',
  targetProtected: 'Администратора нельзя отключить или ограничить.',
  badDuration: `Срок запрета: от 0 до ${MAX_BAN_MINUTES} минут.`,
  badReason: `Причина: не длиннее ${MAX_REASON} символов.`,
  banGone: 'Ограничение уже снято или закончилось.',
  noDeviceBan: 'Участник отключён, но вход ему не запрещён: у него старая версия без запрета устройства. Чтобы он не вошёл снова, запрети вход с его IP.',
  ipOnlyBan: 'Участник отключён. У него старая версия, поэтому вход запрещён только с его IP.',
};

function banText(ban) {
  let text = `Администратор запретил тебе вход до ${formatRuDateTime(ban.until)}.`;
  if (ban.reason) text += ` Причина: ${ban.reason}`;
  return text;
}

function normaliseAddress(address) {
  if (typeof address !== 'string') return '';
  return address.startsWith('::ffff:') ? address.slice(7) : address;
}

function participant(peer) {
  return {
    id: peer.id,
    name: peer.name,
    muted: peer.muted,
    camera: peer.camera,
    sharing: peer.sharing,
    screenAudio: peer.screenAudio,
    screenAudioSupported: peer.screenAudioSupported,
  };
}

function channelOf(roomId) {
  return `room:${roomId}`;
}

function cleanDescription(value) {
  if (!isPlainObject(value) || !DESCRIPTION_TYPES.has(value.type)) return null;
  const sdp = value.sdp === undefined ? '' : value.sdp;
  if (typeof sdp !== 'string' || sdp.length > MAX_SDP) return null;
  return { type: value.type, sdp };
}

function cleanMediaMap(value) {
  if (value === undefined) return {};
  if (!isPlainObject(value)) return null;
  const entries = Object.entries(value);
  if (entries.length > 16) return null;
  const out = {};
  for (const [mid, kind] of entries) {
    if (mid.length === 0 || mid.length > 32 || mid === '__proto__' || !MEDIA_KINDS.has(kind)) return null;
    out[mid] = kind;
  }
  return out;
}

function cleanCandidate(value) {
  if (!isPlainObject(value)) return null;
  const out = {};
  if (typeof value.candidate !== 'string' || value.candidate.length > MAX_CANDIDATE) return null;
  out.candidate = value.candidate;
  if (value.sdpMid !== undefined) {
    if (value.sdpMid !== null && (typeof value.sdpMid !== 'string' || value.sdpMid.length > 64)) return null;
    out.sdpMid = value.sdpMid;
  }
  if (value.sdpMLineIndex !== undefined) {
    if (value.sdpMLineIndex !== null && !(Number.isInteger(value.sdpMLineIndex) && value.sdpMLineIndex >= 0 && value.sdpMLineIndex < 1024)) return null;
    out.sdpMLineIndex = value.sdpMLineIndex;
  }
  if (value.usernameFragment !== undefined) {
    if (value.usernameFragment !== null && (typeof value.usernameFragment !== 'string' || value.usernameFragment.length > 256)) return null;
    out.usernameFragment = value.usernameFragment;
  }
  return out;
}

export function attachSignalling(io, { rooms, bans, tokens, owner, mode, livekit, iceServers }) {
  const peers = new Map(); // socket id -> peer

  const broadcastRooms = () => io.emit('room:list', rooms.list());

  function leaveRoom(peer) {
    if (peer.roomId === null) return;
    const room = rooms.get(peer.roomId);
    const channel = channelOf(peer.roomId);
    peer.roomId = null;
    peer.socket.leave(channel);
    if (room) room.members.delete(peer.id);
    io.to(channel).emit('peer:left', peer.id);
    broadcastRooms();
  }

  function roomMates(peer, targetId) {
    if (peer.roomId === null || typeof targetId !== 'string' || targetId === peer.id) return null;
    const target = peers.get(targetId);
    return target && target.roomId === peer.roomId ? target : null;
  }

  function removeFromCall(target, notice) {
    target.socket.emit('room:removed', notice);
    leaveRoom(target);
  }

  io.on('connection', (socket) => {
    const auth = isPlainObject(socket.handshake.auth) ? socket.handshake.auth : {};
    let deviceId = tokens.verify(auth.clientToken);
    if (deviceId === null) {
      const issued = tokens.issue();
      deviceId = issued.deviceId;
      socket.emit('session:identity', { token: issued.token });
    }
    const peer = {
      id: socket.id,
      socket,
      deviceId,
      ip: normaliseAddress(socket.handshake.address),
      supportsDeviceBan: auth.moderationProtocol === 'device-v1',
      admin: false,
      unlocking: false,
      roomId: null,
      name: '',
      muted: false,
      camera: false,
      sharing: false,
      screenAudio: false,
      screenAudioSupported: false,
      chatTokens: CHAT_BURST,
      chatRefilled: Date.now(),
    };
    peers.set(socket.id, peer);
    socket.emit('room:list', rooms.list());

    // Registers a handler that gets the payload and, when the event's
    // contract has one, the acknowledgement. Events without the required
    // acknowledgement are ignored; a fault in a handler never reaches the process.
    function on(event, needsAck, handler) {
      socket.on(event, (...args) => {
        const { payload, ack } = splitArgs(args);
        if (needsAck && ack === null) return;
        let answered = false;
        const reply = (data) => {
          if (answered || ack === null) return;
          answered = true;
          ack(data);
        };
        const fail = (error) => {
          console.error(`${event}: ${error?.stack ?? error}`);
          reply({ ok: false, error: 'Сервер не смог выполнить запрос.' });
        };
        try {
          const result = handler(payload, reply);
          if (result && typeof result.then === 'function') result.catch(fail);
        } catch (error) {
          fail(error);
        }
      });
    }

    function requireAdmin(reply) {
      if (peer.admin) return true;
      reply({ ok: false, error: TEXTS.notAdmin });
      return false;
    }

    on('room:join', true, (payload, reply) => {
      if (!isPlainObject(payload)) return reply({ ok: false, error: TEXTS.badRequest });
      const name = boundedText(payload.name, 1, MAX_NAME);
      if (name === null) return reply({ ok: false, error: TEXTS.badName });
      const room = rooms.get(payload.roomId);
      if (!room) return reply({ ok: false, error: TEXTS.noRoom });
      if (!peer.admin) {
        const ban = bans.find(peer.supportsDeviceBan ? peer.deviceId : null, peer.ip);
        if (ban) return reply({ ok: false, error: banText(ban) });
      }
      if (mode === 'livekit' && payload.mediaProtocol !== 'sfu-v1') return reply({ ok: false, error: TEXTS.needsMediaServer });

      leaveRoom(peer);
      Object.assign(peer, {
        name,
        muted: payload.muted === true,
        camera: false,
        sharing: false,
        screenAudio: false,
        screenAudioSupported: payload.screenAudioSupported === true,
      });
      const others = [...room.members].map((id) => peers.get(id)).filter(Boolean).map(participant);
      room.members.add(peer.id);
      peer.roomId = room.id;
      socket.join(channelOf(room.id));

      const answer = { ok: true, self: participant(peer), peers: others };
      if (mode === 'livekit') {
        answer.media = {
          url: livekit.url,
          token: createMediaToken(livekit, { peerId: peer.id, name, roomId: room.id }),
        };
        if (iceServers.length > 0) answer.media.iceServers = iceServers;
      }
      reply(answer);
      socket.to(channelOf(room.id)).emit('peer:joined', participant(peer));
      broadcastRooms();
    });

    on('room:leave', false, () => leaveRoom(peer));

    on('peer:state', false, (payload) => {
      if (peer.roomId === null || !isPlainObject(payload)) return;
      let changed = false;
      for (const flag of STATE_FLAGS) {
        if (typeof payload[flag] === 'boolean') {
          peer[flag] = payload[flag];
          changed = true;
        }
      }
      if (changed) io.to(channelOf(peer.roomId)).emit('peer:state', participant(peer));
    });

    on('chat:send', false, (payload) => {
      if (peer.roomId === null || !isPlainObject(payload)) return;
      const text = boundedText(payload.text, 1, MAX_CHAT);
      if (text === null) return;
      const now = Date.now();
      peer.chatTokens = Math.min(CHAT_BURST, peer.chatTokens + (now - peer.chatRefilled) / CHAT_REFILL_MS);
      peer.chatRefilled = now;
      if (peer.chatTokens < 1) return;
      peer.chatTokens -= 1;
      io.to(channelOf(peer.roomId)).emit('chat:message', {
        id: randomUUID(),
        name: peer.name,
        time: new Date(now).toISOString(),
        text,
      });
    });

    on('connection:ping', true, (_payload, reply) => reply({ ok: true }));

    on('media:refresh-request', true, (payload, reply) => {
      if (!isPlainObject(payload) || !REFRESH_KINDS.has(payload.kind)) return reply({ ok: false, error: TEXTS.badRequest });
      const target = roomMates(peer, payload.to);
      if (!target) return reply({ ok: false, error: TEXTS.peerGone });
      target.socket.timeout(REFRESH_TIMEOUT_MS).emit('media:refresh', { from: peer.id, kind: payload.kind }, (error, response) => {
        if (error) return reply({ ok: false, error: TEXTS.peerNoAnswer });
        if (isPlainObject(response) && response.ok === true) return reply({ ok: true });
        const text = isPlainObject(response) && typeof response.error === 'string' && response.error.trim()
          ? response.error.slice(0, 300)
          : TEXTS.refreshFailed;
        return reply({ ok: false, error: text });
      });
    });

    for (const event of ['webrtc:offer', 'webrtc:answer']) {
      on(event, false, (payload) => {
        if (!isPlainObject(payload)) return;
        const target = roomMates(peer, payload.to);
        const description = cleanDescription(payload.description);
        const media = cleanMediaMap(payload.media);
        if (!target || !description || !media) return;
        target.socket.emit(event, { to: peer.id, description, media });
      });
    }

    on('webrtc:candidate', false, (payload) => {
      if (!isPlainObject(payload)) return;
      const target = roomMates(peer, payload.to);
      const candidate = cleanCandidate(payload.candidate);
      if (!target || !candidate) return;
      target.socket.emit('webrtc:candidate', { to: peer.id, candidate });
    });

    on('admin:unlock', true, async (payload, reply) => {
      if (!owner.configured) return reply({ ok: false, error: TEXTS.noPassword });
      if (!isPlainObject(payload) || typeof payload.password !== 'string' || payload.password.length === 0 || payload.password.length > 1024) {
        return reply({ ok: false, error: TEXTS.enterPassword });
      }
      if (peer.admin) return reply({ ok: true });
      if (peer.unlocking) return reply({ ok: false, error: TEXTS.unlockRunning });
      peer.unlocking = true;
      let outcome;
      try {
        outcome = await owner.check(peer.ip, payload.password);
      } finally {
        peer.unlocking = false;
      }
      if (outcome === 'ok') {
        if (socket.connected) peer.admin = true;
        return reply({ ok: true });
      }
      return reply({ ok: false, error: outcome === 'limited' ? TEXTS.tooManyAttempts : TEXTS.wrongPassword });
    });

    on('room:create', true, async (payload, reply) => {
      if (!requireAdmin(reply)) return;
      if (!isPlainObject(payload)) return reply({ ok: false, error: TEXTS.badRequest });
      const name = boundedText(payload.name, 1, MAX_ROOM_NAME);
      if (name === null) return reply({ ok: false, error: TEXTS.badRoomName });
      const topic = payload.topic === undefined || payload.topic === null ? '' : boundedText(payload.topic, 0, MAX_ROOM_TOPIC);
      if (topic === null) return reply({ ok: false, error: TEXTS.badRoomTopic });
      const result = rooms.create(name, topic);
      if (result.error) return reply({ ok: false, error: result.error });
      broadcastRooms();
      await rooms.saving;
      return reply({ ok: true, rooms: rooms.list() });
    });

    on('room:delete', true, async (payload, reply) => {
      if (!requireAdmin(reply)) return;
      if (!isPlainObject(payload) || !isShortId(payload.roomId)) return reply({ ok: false, error: TEXTS.badRequest });
      const result = rooms.delete(payload.roomId);
      if (result.error) return reply({ ok: false, error: result.error });
      broadcastRooms();
      await rooms.saving;
      return reply({ ok: true, rooms: rooms.list() });
    });

    on('admin:moderation:list', true, (_payload, reply) => {
      if (!requireAdmin(reply)) return;
      const members = [];
      for (const other of peers.values()) {
        if (other.roomId === null) continue;
        members.push({
          id: other.id,
          name: other.name,
          room: rooms.get(other.roomId)?.name ?? '',
          protected: other.admin,
          supportsDeviceBan: other.supportsDeviceBan,
        });
      }
      reply({ ok: true, members, bans: bans.list() });
    });

    on('admin:moderation:apply', true, (payload, reply) => {
      if (!requireAdmin(reply)) return;
      if (!isPlainObject(payload) || typeof payload.targetId !== 'string') return reply({ ok: false, error: TEXTS.badRequest });
      const minutes = payload.durationMinutes;
      if (!Number.isInteger(minutes) || minutes < 0 || minutes > MAX_BAN_MINUTES) return reply({ ok: false, error: TEXTS.badDuration });
      if (payload.blockIp !== undefined && typeof payload.blockIp !== 'boolean') return reply({ ok: false, error: TEXTS.badRequest });
      const reason = payload.reason === undefined || payload.reason === null ? '' : boundedText(payload.reason, 0, MAX_REASON);
      if (reason === null) return reply({ ok: false, error: TEXTS.badReason });
      const target = peers.get(payload.targetId);
      if (!target || target.roomId === null) return reply({ ok: false, error: TEXTS.targetGone });
      if (target.admin) return reply({ ok: false, error: TEXTS.targetProtected });

      if (minutes === 0) {
        removeFromCall(target, reason ? { reason } : {});
        return reply({ ok: true });
      }
      const deviceId = target.supportsDeviceBan ? target.deviceId : null;
      const ip = payload.blockIp === true ? target.ip : null;
      if (deviceId === null && ip === null) {
        removeFromCall(target, reason ? { reason } : {});
        return reply({ ok: true, warning: TEXTS.noDeviceBan });
      }
      const ban = bans.add({ name: target.name, minutes, reason, deviceId, ip });
      const notice = { until: new Date(ban.until).toISOString(), ...(reason ? { reason } : {}) };
      // Everyone in a call whom the new ban covers leaves it, not only the
      // selected connection (the same device may be connected twice).
      for (const other of [...peers.values()]) {
        if (other.roomId === null || other.admin) continue;
        const covered = other === target
          || (deviceId !== null && other.supportsDeviceBan && other.deviceId === deviceId)
          || (ip !== null && other.ip === ip);
        if (covered) removeFromCall(other, notice);
      }
      return reply(deviceId === null ? { ok: true, warning: TEXTS.ipOnlyBan } : { ok: true });
    });

    on('admin:moderation:remove', true, (payload, reply) => {
      if (!requireAdmin(reply)) return;
      if (!isPlainObject(payload) || typeof payload.id !== 'string') return reply({ ok: false, error: TEXTS.badRequest });
      if (!bans.remove(payload.id)) return reply({ ok: false, error: TEXTS.banGone });
      return reply({ ok: true });
    });

    socket.on('disconnect', () => {
      leaveRoom(peer);
      peers.delete(socket.id);
    });
  });
}
