// The peer-to-peer mesh: one WebRTC connection to every other participant of
// the room, negotiated over the signalling relay with the perfect negotiation
// pattern (one polite and one impolite side per pair). Every connection has
// four transceivers in a fixed order: audio, camera, screen, screen sound.
// Transceivers added before a remote offer is applied are not matched by the
// browser, so the answering side sends a follow-up offer for them; the Media
// map in every offer and answer tells the other side which `mid` carries which
// video kind.

import { listen, type SignalSocket } from "../../signalling/signalling";
import type { ListenEvents } from "../../signalling/events";
import { isRecord } from "../../signalling/signallingPayloads";
import type { MediaKind, MediaMode, SenderLimits } from "../types";
import { iceServersFor, refreshTransportPreference, transportPreference, type TransportPreference } from "../../signalling/transport";
import { createStore } from "../../ui/store";

export const MESH_TEXTS = {
  sfuOnly: "Прямое соединение между участниками отключено: используется медиасервер.",
  offerFailed: "Не удалось начать голосовое или видео-соединение.",
  answerFailed: "Не удалось установить голосовое или видео-соединение.",
  remoteAnswerFailed: "Не удалось завершить установку медиа-соединения.",
  candidateFailed: "Не удалось обработать сетевой маршрут для голосового соединения.",
  peerLost: "Связь с участником прервалась. Переподключаемся автоматически…",
  restartFailed: "Не удалось восстановить соединение. Попробуй войти в комнату заново.",
  limitsFailed: "Не удалось применить качество исходящего видео.",
  microphoneUndoFailed: "Не удалось восстановить аудиосоединение после ошибки микрофона.",
} as const;

export type VideoKind = "camera" | "screen";
export type MappedKind = "camera" | "screen" | "screenAudio";
/** Remote transceiver `mid` → kind; the audio transceiver is never listed. */
export type MediaMap = Record<string, MappedKind>;

export interface LocalTrack {
  track: MediaStreamTrack;
  stream: MediaStream;
}

export type LocalTracks = Record<MediaKind, LocalTrack | null>;

/** What the mesh needs of the room session and the capture code. */
export interface MeshHooks {
  mediaMode(): MediaMode;
  /** A participant of the current stay other than self: only they may negotiate with us. */
  isPeer(participantId: string): boolean;
  supportsScreenAudio(participantId: string): boolean;
  localTracks(): LocalTracks;
  senderLimits(kind: VideoKind): SenderLimits | null;
  setRemoteMedia(participantId: string, kind: MediaKind, stream: MediaStream): void;
  addExtraVideo(participantId: string, stream: MediaStream): void;
  currentError(): string;
  setError(text: string): void;
  serverOrigin(): string;
}

interface PeerRecord {
  id: string;
  connection: RTCPeerConnection;
  audio: RTCRtpTransceiver;
  camera: RTCRtpTransceiver;
  screen: RTCRtpTransceiver;
  screenAudio: RTCRtpTransceiver;
  screenAudioSupported: boolean;
  makingOffer: boolean;
  ignoreOffer: boolean;
  polite: boolean;
  negotiationQueued: boolean;
  handlingRemoteOffer: boolean;
  settingRemoteAnswer: boolean;
  mediaUpdateQueue: Promise<void>;
  remoteMediaKinds: MediaMap;
  closed: boolean;
}

export interface Mesh {
  connect(peers: ReadonlyArray<{ id: string }>, selfId: string): void;
  /** A participant was announced in this stay: its held offer and candidates are handled now. */
  peerJoined(participantId: string): void;
  disconnect(participantId: string): void;
  closeAll(): void;
  replaceTrack(kind: MediaKind, track: MediaStreamTrack | null): Promise<void>;
  /** Sends the microphone on every connection, one after another; undoes the changed ones on failure. */
  enableMicrophone(track: MediaStreamTrack): Promise<void>;
  /** Applies the current limits of `kind` to that sender of every connection. */
  applyLimits(kind: VideoKind): Promise<void>;
  /** Starts a fresh offer to one participant (a viewer asked for a new video). */
  renegotiate(participantId: string): void;
  /**
   * Hands one connection's sender of `kind` its track again through that
   * connection's media update queue, then renegotiates it; nothing without a connection.
   */
  resendTrack(participantId: string, kind: MediaKind, track: MediaStreamTrack | null): Promise<void>;
  has(participantId: string): boolean;
  connectionState(participantId: string): RTCPeerConnectionState | null;
  /** Registers the relay handlers on the signalling connection; returns the undo. */
  start(): () => void;
  /** Changes whenever a connection comes, goes or changes its state. */
  getState(): number;
  subscribe(listener: () => void): () => void;
}

export interface MeshOptions {
  socket: SignalSocket;
  hooks: MeshHooks;
  transport?: TransportPreference;
  fetchImpl?: typeof fetch;
  createConnection?: (configuration: RTCConfiguration) => RTCPeerConnection;
}

/** Candidates kept per participant before its offer arrives. */
export const CANDIDATE_QUEUE_LIMIT = 256;

/**
 * Offers and candidates from someone not yet announced as a participant are
 * held this long, this many per sender, for this many senders at once: the
 * relay may deliver them before "peer:joined".
 */
export const EARLY_MESSAGE_LIMITS = { ms: 10_000, perSender: 64, senders: 8 } as const;

// ---------------------------------------------------------------------------
// Pure rules.

/** The own side is polite when its connection id is greater (plain string comparison). */
export function isPolite(selfId: string | null, remoteId: string): boolean {
  return selfId !== null && selfId !== "" && selfId > remoteId;
}

/** The Media map of the own transceivers: camera and screen once assigned, screen sound only where carried. */
export function buildMediaMap(
  mids: { camera: string | null; screen: string | null; screenAudio: string | null },
  carriesScreenAudio: boolean,
): MediaMap {
  const map: MediaMap = {};
  if (mids.camera !== null) map[mids.camera] = "camera";
  if (mids.screen !== null) map[mids.screen] = "screen";
  if (mids.screenAudio !== null && carriesScreenAudio) map[mids.screenAudio] = "screenAudio";
  return map;
}

const MAPPED_KINDS = new Set<string>(["camera", "screen", "screenAudio"]);

/** A received Media map; entries that do not fit are left out. */
export function parseMediaMap(value: unknown): MediaMap {
  const map: MediaMap = Object.create(null);
  if (!isRecord(value)) return map;
  for (const [mid, kind] of Object.entries(value).slice(0, 16)) {
    if (mid !== "" && mid.length <= 32 && typeof kind === "string" && MAPPED_KINDS.has(kind)) map[mid] = kind as MappedKind;
  }
  return map;
}

export type TransceiverRole = "audio" | "camera" | "screen" | "screenAudio" | null;

/** The kind of a received track; null for a video that nothing names (an extra video). */
export function assignKind(
  trackKind: string,
  mid: string | null,
  remoteKinds: MediaMap,
  role: TransceiverRole,
): MediaKind | null {
  const named = mid !== null ? remoteKinds[mid] : undefined;
  if (trackKind === "audio") return named === "screenAudio" || role === "screenAudio" ? "screenAudio" : "audio";
  if (named === "camera" || named === "screen") return named;
  if (role === "camera" || role === "screen") return role;
  return null;
}

function parseDescription(value: unknown, type: "offer" | "answer"): RTCSessionDescriptionInit | null {
  if (!isRecord(value) || value["type"] !== type || typeof value["sdp"] !== "string") return null;
  return { type, sdp: value["sdp"] };
}

function parseCandidate(value: unknown): RTCIceCandidateInit | null {
  if (!isRecord(value) || typeof value["candidate"] !== "string") return null;
  const candidate: RTCIceCandidateInit = { candidate: value["candidate"] };
  const { sdpMid, sdpMLineIndex, usernameFragment } = value;
  if (typeof sdpMid === "string" || sdpMid === null) candidate.sdpMid = sdpMid;
  if ((typeof sdpMLineIndex === "number" && Number.isInteger(sdpMLineIndex)) || sdpMLineIndex === null) {
    candidate.sdpMLineIndex = sdpMLineIndex;
  }
  if (typeof usernameFragment === "string" || usernameFragment === null) candidate.usernameFragment = usernameFragment;
  return candidate;
}

function sender(value: unknown): string | null {
  return isRecord(value) && typeof value["to"] === "string" && value["to"] !== "" ? value["to"] : null;
}

// ---------------------------------------------------------------------------
// Per-sender limit chain: a later change waits for the earlier one, whatever its outcome.

const senderChains = new WeakMap<RTCRtpSender, Promise<void>>();

export function setSenderLimits(target: RTCRtpSender, maxBitrate: number, maxFramerate: number | null): Promise<void> {
  const previous = senderChains.get(target) ?? Promise.resolve();
  const next = previous
    .catch(() => undefined)
    .then(async () => {
      if (target.track?.readyState !== "live") return;
      const parameters = target.getParameters();
      const first = parameters.encodings?.[0];
      if (!first) return;
      first.maxBitrate = maxBitrate;
      if (maxFramerate !== null && Number.isFinite(maxFramerate)) first.maxFramerate = maxFramerate;
      else delete first.maxFramerate;
      await target.setParameters(parameters);
    });
  senderChains.set(target, next);
  return next;
}

// ---------------------------------------------------------------------------

export function createMesh(options: MeshOptions): Mesh {
  const { socket, hooks } = options;
  const transport = options.transport ?? transportPreference;
  const createConnection = options.createConnection ?? ((configuration) => new RTCPeerConnection(configuration));
  const records = new Map<string, PeerRecord>();
  const queuedCandidates = new Map<string, RTCIceCandidateInit[]>();
  const early = new Map<string, { messages: Array<() => void>; timer: ReturnType<typeof setTimeout> }>();
  // Counts the changes of the connections, for those who render them.
  const version = createStore(0);
  let selfId: string | null = null;

  function changed(): void {
    version.replace(version.getState() + 1);
  }

  // A closed connection refuses every sender change (as the WebRTC standard
  // says), and its participant is gone: its steps are skipped, and a step it
  // was running when it closed succeeds, so it never fails a change for the others.
  function enqueue(record: PeerRecord, step: () => Promise<void>): Promise<void> {
    const run = record.mediaUpdateQueue
      .catch(() => undefined)
      .then(async () => {
        if (record.closed) return;
        try {
          await step();
        } catch (error) {
          if (!record.closed) throw error;
        }
      });
    record.mediaUpdateQueue = run.catch(() => undefined);
    return run;
  }

  function open(participantId: string): PeerRecord {
    const existing = records.get(participantId);
    if (existing) return existing;
    if (hooks.mediaMode() === "sfu" || transport.mediaTransport === "sfu") throw new Error(MESH_TEXTS.sfuOnly);

    const connection = createConnection({ iceServers: iceServersFor(transport) });
    const screenAudioSupported = hooks.supportsScreenAudio(participantId);
    const local = hooks.localTracks();
    const add = (item: LocalTrack | null, kind: "audio" | "video", direction: RTCRtpTransceiverDirection) =>
      item
        ? connection.addTransceiver(item.track, { direction, streams: [item.stream] })
        : connection.addTransceiver(kind, { direction });
    const record: PeerRecord = {
      id: participantId,
      connection,
      audio: add(local.audio, "audio", local.audio ? "sendrecv" : "recvonly"),
      camera: add(local.camera, "video", "sendrecv"),
      screen: add(local.screen, "video", "sendrecv"),
      screenAudio: add(screenAudioSupported ? local.screenAudio : null, "audio", screenAudioSupported ? "sendrecv" : "inactive"),
      screenAudioSupported,
      makingOffer: false,
      ignoreOffer: false,
      polite: isPolite(selfId, participantId),
      negotiationQueued: false,
      handlingRemoteOffer: false,
      settingRemoteAnswer: false,
      mediaUpdateQueue: Promise.resolve(),
      remoteMediaKinds: Object.create(null),
      closed: false,
    };
    records.set(participantId, record);

    connection.addEventListener("negotiationneeded", () => {
      record.negotiationQueued = true;
      void negotiate(record);
    });
    connection.addEventListener("signalingstatechange", () => {
      if (connection.signalingState === "stable" && record.negotiationQueued) void negotiate(record);
    });
    connection.addEventListener("icecandidate", (event) => {
      if (record.closed || !event.candidate) return;
      socket.emit("webrtc:candidate", { to: participantId, candidate: event.candidate.toJSON() });
    });
    connection.addEventListener("track", (event) => onRemoteTrack(record, event));
    connection.addEventListener("connectionstatechange", () => onConnectionState(record));
    changed();
    return record;
  }

  function mediaMapOf(record: PeerRecord): MediaMap {
    return buildMediaMap(
      { camera: record.camera.mid, screen: record.screen.mid, screenAudio: record.screenAudio.mid },
      record.screenAudioSupported,
    );
  }

  function describe(description: RTCSessionDescription | null): RTCSessionDescriptionInit | null {
    return description ? { type: description.type, sdp: description.sdp } : null;
  }

  async function negotiate(record: PeerRecord): Promise<void> {
    const connection = record.connection;
    if (record.closed) return;
    if (record.makingOffer || record.handlingRemoteOffer || connection.signalingState !== "stable") {
      record.negotiationQueued = true;
      return;
    }
    record.negotiationQueued = false;
    record.makingOffer = true;
    try {
      await connection.setLocalDescription();
      const description = describe(connection.localDescription);
      if (!record.closed && description?.type === "offer") {
        socket.emit("webrtc:offer", { to: record.id, description, media: mediaMapOf(record) });
      }
    } catch (error) {
      record.negotiationQueued = false;
      if (!record.closed) {
        console.warn("Quillmoor: offer", error);
        hooks.setError(MESH_TEXTS.offerFailed);
      }
    } finally {
      record.makingOffer = false;
      owedNegotiation(record);
    }
  }

  function owedNegotiation(record: PeerRecord): void {
    if (!record.closed && record.negotiationQueued && record.connection.signalingState === "stable") {
      queueMicrotask(() => void negotiate(record));
    }
  }

  async function addQueuedCandidates(record: PeerRecord): Promise<void> {
    const queued = queuedCandidates.get(record.id) ?? [];
    queuedCandidates.delete(record.id);
    for (const candidate of queued) {
      try {
        await record.connection.addIceCandidate(candidate);
      } catch {
        if (!record.ignoreOffer && !record.closed) hooks.setError(MESH_TEXTS.candidateFailed);
      }
    }
  }

  /** Keeps a message of a sender not yet announced in this stay, within the limits; true when kept. */
  function holdEarly(from: string, replay: () => void): boolean {
    if (selfId === null || from === selfId) return false;
    let entry = early.get(from);
    if (!entry) {
      if (early.size >= EARLY_MESSAGE_LIMITS.senders) return false;
      const timer = setTimeout(() => early.delete(from), EARLY_MESSAGE_LIMITS.ms);
      entry = { messages: [], timer };
      early.set(from, entry);
    }
    if (entry.messages.length >= EARLY_MESSAGE_LIMITS.perSender) return false;
    entry.messages.push(replay);
    return true;
  }

  function dropEarly(participantId?: string): void {
    for (const [id, entry] of early) {
      if (participantId !== undefined && id !== participantId) continue;
      clearTimeout(entry.timer);
      early.delete(id);
    }
  }

  async function onOffer(payload: unknown): Promise<void> {
    if (hooks.mediaMode() === "sfu") return;
    const from = sender(payload);
    const description = isRecord(payload) ? parseDescription(payload["description"], "offer") : null;
    if (!from || !description) return;
    if (!hooks.isPeer(from)) {
      holdEarly(from, () => void onOffer(payload));
      return;
    }
    let record: PeerRecord;
    try {
      record = open(from);
    } catch {
      return;
    }
    const connection = record.connection;
    const collision =
      record.makingOffer || (connection.signalingState !== "stable" && !record.settingRemoteAnswer);
    record.ignoreOffer = !record.polite && collision;
    if (record.ignoreOffer) return;
    record.handlingRemoteOffer = true;
    try {
      record.remoteMediaKinds = parseMediaMap(isRecord(payload) ? payload["media"] : undefined);
      await connection.setRemoteDescription(description);
      await addQueuedCandidates(record);
      await connection.setLocalDescription();
      if (!record.negotiationQueued) {
        record.negotiationQueued = [record.audio, record.camera, record.screen, record.screenAudio].some(
          (transceiver) => transceiver.mid === null,
        );
      }
      const answer = describe(connection.localDescription);
      if (!record.closed && answer) socket.emit("webrtc:answer", { to: from, description: answer, media: mediaMapOf(record) });
    } catch (error) {
      if (!record.closed) {
        console.warn("Quillmoor: remote offer", error);
        hooks.setError(MESH_TEXTS.answerFailed);
      }
    } finally {
      record.handlingRemoteOffer = false;
      owedNegotiation(record);
    }
  }

  async function onAnswer(payload: unknown): Promise<void> {
    if (hooks.mediaMode() === "sfu") return;
    const from = sender(payload);
    const description = isRecord(payload) ? parseDescription(payload["description"], "answer") : null;
    const record = from ? records.get(from) : undefined;
    if (!description || !record) return;
    record.settingRemoteAnswer = true;
    try {
      record.remoteMediaKinds = parseMediaMap(isRecord(payload) ? payload["media"] : undefined);
      await record.connection.setRemoteDescription(description);
      await addQueuedCandidates(record);
    } catch (error) {
      if (!record.closed) {
        console.warn("Quillmoor: remote answer", error);
        hooks.setError(MESH_TEXTS.remoteAnswerFailed);
      }
    } finally {
      record.settingRemoteAnswer = false;
    }
  }

  async function onCandidate(payload: unknown): Promise<void> {
    if (hooks.mediaMode() === "sfu") return;
    const from = sender(payload);
    const candidate = isRecord(payload) ? parseCandidate(payload["candidate"]) : null;
    if (!from || !candidate) return;
    const record = records.get(from);
    if (record?.ignoreOffer) return;
    if (!record || !record.connection.remoteDescription) {
      // Only a participant of this stay may fill a queue, and only so far;
      // one not yet announced may be held for a while.
      if (!hooks.isPeer(from)) {
        holdEarly(from, () => void onCandidate(payload));
        return;
      }
      const queue = queuedCandidates.get(from) ?? [];
      if (queue.length < CANDIDATE_QUEUE_LIMIT) queue.push(candidate);
      queuedCandidates.set(from, queue);
      return;
    }
    try {
      await record.connection.addIceCandidate(candidate);
    } catch {
      if (!record.ignoreOffer && !record.closed) hooks.setError(MESH_TEXTS.candidateFailed);
    }
  }

  function roleOf(record: PeerRecord, transceiver: RTCRtpTransceiver): TransceiverRole {
    if (transceiver === record.audio) return "audio";
    if (transceiver === record.camera) return "camera";
    if (transceiver === record.screen) return "screen";
    if (transceiver === record.screenAudio) return "screenAudio";
    return null;
  }

  function onRemoteTrack(record: PeerRecord, event: RTCTrackEvent): void {
    if (record.closed) return;
    const { track, transceiver } = event;
    const kind = assignKind(track.kind, transceiver.mid, record.remoteMediaKinds, roleOf(record, transceiver));
    if (kind) hooks.setRemoteMedia(record.id, kind, new MediaStream([track]));
    else hooks.addExtraVideo(record.id, new MediaStream([track]));
  }

  function onConnectionState(record: PeerRecord): void {
    if (record.closed) return;
    const state = record.connection.connectionState;
    changed();
    if (state === "connected") {
      if (hooks.currentError() === MESH_TEXTS.peerLost) hooks.setError("");
      Promise.all([applyLimits("camera"), applyLimits("screen")]).catch(() => hooks.setError(MESH_TEXTS.limitsFailed));
    } else if (state === "failed") {
      hooks.setError(MESH_TEXTS.peerLost);
      void restartIce(record);
    }
  }

  async function restartIce(record: PeerRecord): Promise<void> {
    await refreshTransportPreference(hooks.serverOrigin(), options.fetchImpl, transport);
    if (record.closed) return;
    try {
      record.connection.setConfiguration({ ...record.connection.getConfiguration(), iceServers: iceServersFor(transport) });
      record.connection.restartIce();
    } catch {
      hooks.setError(MESH_TEXTS.restartFailed);
    }
  }

  function close(participantId: string): void {
    queuedCandidates.delete(participantId);
    dropEarly(participantId);
    const record = records.get(participantId);
    if (!record) return;
    record.closed = true;
    records.delete(participantId);
    record.connection.close();
    changed();
  }

  function outgoing(record: PeerRecord, kind: MediaKind, track: MediaStreamTrack | null): MediaStreamTrack | null {
    return kind === "screenAudio" && !record.screenAudioSupported ? null : track;
  }

  async function applyLimits(kind: VideoKind): Promise<void> {
    const limits = hooks.senderLimits(kind);
    if (!limits) return;
    await Promise.all(
      [...records.values()].map((record) =>
        enqueue(record, () => setSenderLimits(record[kind].sender, limits.maxBitrate, limits.maxFramerate)),
      ),
    );
  }

  const relay: Partial<ListenEvents> = {
    "webrtc:offer": (payload) => void onOffer(payload),
    "webrtc:answer": (payload) => void onAnswer(payload),
    "webrtc:candidate": (payload) => void onCandidate(payload),
  };

  return {
    connect(peers, ownId) {
      selfId = ownId;
      // One connection that cannot be made leaves the others to open.
      let firstError: unknown = null;
      for (const peer of peers) {
        if (peer.id === ownId) continue;
        try {
          open(peer.id);
        } catch (error) {
          firstError ??= error;
        }
      }
      if (firstError !== null) hooks.setError(firstError instanceof Error ? firstError.message : MESH_TEXTS.offerFailed);
    },
    peerJoined(participantId) {
      const entry = early.get(participantId);
      if (!entry) return;
      dropEarly(participantId);
      for (const replay of entry.messages) replay();
    },
    disconnect: close,
    closeAll() {
      for (const id of [...records.keys()]) close(id);
      queuedCandidates.clear();
      dropEarly();
      selfId = null;
    },
    async replaceTrack(kind, track) {
      await Promise.all(
        [...records.values()].map((record) =>
          enqueue(record, () => record[kind].sender.replaceTrack(outgoing(record, kind, track))),
        ),
      );
    },
    async enableMicrophone(track) {
      const switched: PeerRecord[] = [];
      // A connection opened during the walk was built without this track: the
      // walk goes on until every connection that exists at its end sends it.
      const next = () => [...records.values()].find((record) => !record.closed && !switched.includes(record));
      try {
        for (let record = next(); record; record = next()) {
          const current = record;
          await enqueue(current, async () => {
            await current.audio.sender.replaceTrack(track);
            current.audio.direction = "sendrecv";
          });
          switched.push(current);
        }
      } catch (error) {
        let undoFailed = false;
        for (const record of switched) {
          if (record.closed) continue;
          try {
            await enqueue(record, async () => {
              await record.audio.sender.replaceTrack(null);
              record.audio.direction = "recvonly";
            });
          } catch {
            undoFailed = true;
          }
        }
        throw undoFailed ? new Error(MESH_TEXTS.microphoneUndoFailed) : error;
      }
    },
    applyLimits,
    renegotiate(participantId) {
      const record = records.get(participantId);
      if (!record) return;
      record.negotiationQueued = true;
      void negotiate(record);
    },
    async resendTrack(participantId, kind, track) {
      const record = records.get(participantId);
      if (!record) return;
      await enqueue(record, () => record[kind].sender.replaceTrack(outgoing(record, kind, track)));
      if (record.closed) return;
      record.negotiationQueued = true;
      void negotiate(record);
    },
    has: (participantId) => records.has(participantId),
    connectionState: (participantId) => records.get(participantId)?.connection.connectionState ?? null,
    start: () => listen(socket, relay),
    getState: version.getState,
    subscribe: version.subscribe,
  };
}
