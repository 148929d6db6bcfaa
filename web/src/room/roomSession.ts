// The room session: the room list, joining a room under a display name, the
// people in it, the room chat, and the three ways out of a stay (leaving, a
// lost signalling connection, a failed media connection). It composes the own
// microphone (`media/capture/microphone.ts`), whose state it shows with the
// room's. Media paths plug in through `MeshPath` and `MediaServerSessionFactory`;
// capture code adds its own teardown steps with `addTeardownStep`.

import { deviceStorage, readDisplayName, writeDisplayName, type DeviceStorage } from "../platform/deviceStorage";
import { listen, type SignalSocket } from "../signalling/signalling";
import type { ListenEvents } from "../signalling/events";
import {
  parseChatMessage,
  parseJoinAck,
  parseParticipant,
  parseRemovedNotice,
  parseRoomList,
  type ChatMessage,
  type MediaGrant,
  type Participant,
  type Room,
} from "../signalling/signallingPayloads";
import type { MediaKind, MediaMode, MediaState, RemoteMedia, SenderLimits } from "../media/types";
import type { SoundName } from "../sounds/sounds";
import { refreshTransportPreference, transportPreference, type TransportPreference } from "../signalling/transport";
import { errorMessage } from "../base/errors";
import { stopStream } from "../base/streams";
import { createGeneration } from "../base/generation";
import { createStore } from "../ui/store";
import { createMicrophone, MICROPHONE_TEXTS, readProcessing, type AudioWarning, type Capture, type MicrophoneProcessing } from "../media/capture/microphone";

/** What a failed connection attempt says, in words for the user. */
export function connectionCause(error: unknown): string {
  const message = error instanceof Error ? error.message : typeof error === "string" ? error : "";
  if (/timeout/i.test(message)) return "сервер не ответил вовремя";
  if (/xhr poll error|websocket error|xhr post error/i.test(message) || message === "") return "сервер недоступен или отвечает не как сервер Quillmoor";
  return message;
}

export const TEXTS = {
  noRoom: "Каналов пока нет. Создай канал через кнопку «+» слева.",
  offline: "Пока нет связи с сервером. Проверь адрес и попробуй снова.",
  connectionChanged: "Соединение с сервером изменилось. Подожди переподключения и попробуй снова.",
  changedDuringJoin: "Связь с сервером изменилась во время входа. Попробуй войти ещё раз.",
  staleJoin: "Сервер вернул устаревшие данные входа. Обнови Quillmoor на сервере и попробуй снова.",
  joinFailed: "Не удалось войти в канал. Попробуй ещё раз.",
  noMediaGrant: "Сервер не выдал доступ к медиасерверу. Попробуй войти заново.",
  invalidMediaGrant: "Сервер вернул некорректные параметры медиасоединения.",
  mediaFailed: "Не удалось подключиться к медиасерверу.",
  mediaFailedPrefix: "Не удалось подключиться к медиасерверу: ",
  mediaReconnecting: "Восстанавливаем связь с медиасервером…",
  serverLost: "Связь с сервером потеряна. Переподключись и зайди в комнату снова.",
  removed: "Администратор отключил тебя от звонка.",
  mediaSessionNotReady: MICROPHONE_TEXTS.sessionNotReady,
  sendTrackNotReady: "Медиасоединение с сервером ещё не готово.",
} as const;

export const NOTICES = {
  joinedSelf: (room: string) => `Ты вошёл в «${room}»`,
  joined: (name: string) => `${name} вошёл в канал`,
  leftSelf: "Ты покинул канал",
  left: (name: string) => `${name} покинул канал`,
  serverLost: "Связь с сервером потеряна.",
  serverBack: "Связь с сервером восстановлена. Войди в канал снова.",
  voiceLost: "Голосовая связь прервана. Переподключаемся…",
  voiceFailed: "Не удалось подключить голосовую связь.",
  voiceBack: "Голосовая связь восстановлена",
} as const;

export const CHAT_LIMIT = 200;
export const DISPLAY_NAME_LIMIT = 32;

export type { AudioWarning, Capture, MicrophoneProcessing } from "../media/capture/microphone";

export interface RoomSessionState {
  rooms: Room[];
  selectedRoomId: string;
  displayName: string;
  online: boolean;
  /** Connection attempts failed in a row since the last connection, and what the last one said. */
  connectFailures: number;
  connectCause: string;
  joined: boolean;
  selfId: string | null;
  participants: Participant[];
  chat: ChatMessage[];
  /** Increases whenever the chat must scroll to its newest line. */
  chatPinRequest: number;
  microphoneMuted: boolean;
  microphoneBusy: boolean;
  deafened: boolean;
  audioWarning: AudioWarning | null;
  error: string;
  mediaMode: MediaMode;
  mediaState: MediaState | null;
  remoteMedia: ReadonlyMap<string, RemoteMedia>;
  processing: MicrophoneProcessing;
}

/** Direct connections to every other participant (peer-to-peer mode). */
export interface MeshPath {
  connect(peers: readonly Participant[], selfId: string): void;
  /** A participant announced during the stay; what it sent before the announcement is handled now. */
  peerJoined(participantId: string): void;
  disconnect(participantId: string): void;
  closeAll(): void;
  /** Replaces the outgoing track of `kind` on every connection. */
  replaceTrack(kind: MediaKind, track: MediaStreamTrack | null): Promise<void>;
  /** Sends a new microphone on every connection; switches the changed ones back on failure. */
  enableMicrophone(track: MediaStreamTrack): Promise<void>;
}

/** The media server session as the room session uses it (one per stay). */
export interface MediaServerSession {
  connect(grant: MediaGrant): Promise<void>;
  disconnect(): void;
  setTrack(kind: MediaKind, track: MediaStreamTrack | null, quality?: SenderLimits): Promise<void>;
  setEnabled(kind: MediaKind, enabled: boolean): Promise<void>;
  setQuality(kind: MediaKind, quality: SenderLimits): Promise<void>;
  refreshVideoLayers(kind: MediaKind): Promise<void>;
}

export interface MediaServerCallbacks {
  onTrack(participantId: string, kind: MediaKind, stream: MediaStream | null): void;
  onState(state: MediaState, message?: string): void;
}

export type MediaServerSessionFactory = (callbacks: MediaServerCallbacks) => MediaServerSession;

export interface RoomSessionOptions {
  socket: SignalSocket;
  serverOrigin: () => string;
  notify: (sound: SoundName, text: string) => void;
  unlockSounds?: () => void;
  capture?: Capture;
  storage?: DeviceStorage;
  fetchImpl?: typeof fetch;
  transport?: TransportPreference;
  mesh?: MeshPath | null;
  mediaServer?: MediaServerSessionFactory | null;
  /** The outgoing limits of a video kind, handed to the media server with every send. */
  outgoingLimits?: (kind: MediaKind) => SenderLimits | null;
}

export interface RoomSession {
  getState(): RoomSessionState;
  subscribe(listener: () => void): () => void;
  /** Registers the signalling handlers and opens the connection; returns the undo. */
  start(): () => void;
  join(): Promise<void>;
  leave(): void;
  sendChat(text: string): boolean;
  selectRoom(roomId: string): void;
  setDisplayName(name: string): void;
  setRooms(rooms: Room[], selection: "first" | "keep"): void;
  toggleDeafened(): void;
  toggleMicrophone(): Promise<void>;
  /**
   * Push-to-talk: the microphone sends only while the gate is open (and the
   * user is not muted). Open unless push-to-talk closes it; no announcement to
   * the room, which sees the microphone on.
   */
  setMicrophoneGate(open: boolean): void;
  setProcessing(patch: Partial<MicrophoneProcessing>): void;
  /** The one way out for outgoing tracks, along the current media path. */
  sendTrack(kind: MediaKind, track: MediaStreamTrack | null): Promise<void>;
  setRemoteMedia(participantId: string, kind: MediaKind, stream: MediaStream | null): void;
  /** A received video that no kind names; kept once per track. */
  addExtraVideo(participantId: string, stream: MediaStream): void;
  /** The one error or status line of the room screen. */
  setError(text: string): void;
  /** The kept microphone stream of this stay, if any. */
  microphoneStream(): MediaStream | null;
  /** Whether `participantId` is another participant of the current stay. */
  isPeer(participantId: string): boolean;
  /** Marks the own card's `camera` and sends the state. */
  announceCamera(camera: boolean): void;
  /** Marks the own card's `sharing` and `screenAudio` and sends them with the microphone's `muted`. */
  announceScreen(sharing: boolean, screenAudio: boolean): void;
  hasMediaServerSession(): boolean;
  /** Outgoing video limits on the media server path. */
  setMediaQuality(kind: "camera" | "screen", limits: SenderLimits): Promise<void>;
  /** Re-applies the layer rule of a media-server video whose picture size changed. */
  refreshMediaLayers(kind: "camera" | "screen"): Promise<void>;
  /** Extra work for every way out of a room; returns the undo. */
  addTeardownStep(step: () => void): () => void;
  /** The room the welcome form and the headings name. */
  currentRoom(): Room | null;
}

let removedUntilFormat: Intl.DateTimeFormat | null = null;

function removedUntil(until: string | number): string {
  const date = new Date(until);
  if (Number.isNaN(date.getTime())) return "Invalid Date";
  // The date and time that toLocaleString gives, from one formatter for the page.
  removedUntilFormat ??= new Intl.DateTimeFormat("ru-RU", {
    year: "numeric",
    month: "numeric",
    day: "numeric",
    hour: "numeric",
    minute: "numeric",
    second: "numeric",
  });
  return removedUntilFormat.format(date);
}

export function removedText(until: string | number | null, reason: string): string {
  let text = TEXTS.removed;
  if (until !== null) {
    text += ` Вход запрещён до ${removedUntil(until)}.`;
  } else {
    text += " Можно войти снова.";
  }
  if (reason) text += ` Причина: ${reason}`;
  return text;
}

export function createRoomSession(options: RoomSessionOptions): RoomSession {
  const socket = options.socket;
  const storage = options.storage ?? deviceStorage;
  const transport = options.transport ?? transportPreference;
  const mesh = options.mesh ?? null;
  const notify = options.notify;

  const store = createStore<RoomSessionState>({
    rooms: [],
    selectedRoomId: "",
    displayName: readDisplayName(storage).slice(0, DISPLAY_NAME_LIMIT),
    online: socket.connected,
    connectFailures: 0,
    connectCause: "",
    joined: false,
    selfId: null,
    participants: [],
    chat: [],
    chatPinRequest: 0,
    microphoneMuted: false,
    microphoneBusy: false,
    deafened: false,
    audioWarning: null,
    error: "",
    mediaMode: "mesh",
    mediaState: null,
    remoteMedia: new Map(),
    processing: readProcessing(storage),
  });

  // Not rendered.
  let inRoom = false;
  let known = new Map<string, Participant>();
  let voiceLost = false;
  let serverLost = false;
  const joinGeneration = createGeneration();
  // The room of the current stay as last listed: the headings keep naming it
  // while the list changes around it.
  let joinedRoom: Room | null = null;
  let mediaSession: MediaServerSession | null = null;
  // Microphones of join attempts still waiting for their acknowledgement.
  // Socket.IO never delivers an acknowledgement after a disconnect, so an
  // abandoned attempt's stream is stopped by whoever abandons it.
  const joinAttemptStreams = new Set<MediaStream>();
  const teardownSteps = new Set<() => void>();

  const { set, getState: state } = store;

  const microphone = createMicrophone({
    session: {
      getState: state,
      set,
      inRoom: () => inRoom,
      joinGeneration,
      mediaServer: () => mediaSession,
      announceMuted: setOwnMuted,
    },
    mesh,
    ...(options.capture ? { capture: options.capture } : {}),
    storage,
  });

  function currentRoom(): Room | null {
    if (state().joined && joinedRoom) return state().rooms.find((room) => room.id === joinedRoom?.id) ?? joinedRoom;
    return state().rooms.find((room) => room.id === state().selectedRoomId) ?? state().rooms[0] ?? null;
  }

  function roomName(): string {
    return currentRoom()?.name || "канал";
  }

  function abandonJoinAttempts(): void {
    for (const stream of joinAttemptStreams) microphone.drop(stream);
    joinAttemptStreams.clear();
  }

  function setOwnMuted(muted: boolean, extra: Partial<RoomSessionState> = {}): void {
    socket.emit("peer:state", { muted });
    const participants = state().participants.map((p) => (p.id === state().selfId ? { ...p, muted } : p));
    set({ microphoneMuted: muted, participants, ...extra });
  }

  // -------------------------------------------------------------------------
  // Join.

  async function join(): Promise<void> {
    options.unlockSounds?.();
    set({ error: "" });
    if (state().joined) return;
    const roomId = state().selectedRoomId;
    if (!roomId) return set({ error: TEXTS.noRoom });
    if (!state().online) return set({ error: TEXTS.offline });
    const connectionId = socket.connected ? socket.id : undefined;
    if (!connectionId) return set({ error: TEXTS.connectionChanged });

    abandonJoinAttempts();
    const generation = joinGeneration.next();
    // Neither waits for the other: the server's answer and the microphone arrive together.
    const [, { stream, warning }] = await Promise.all([
      refreshTransportPreference(options.serverOrigin(), options.fetchImpl, transport),
      microphone.open(),
    ]);

    if (!joinGeneration.isCurrent(generation)) return stopStream(stream);
    if (!socket.connected || socket.id !== connectionId) {
      stopStream(stream);
      return set({ error: TEXTS.changedDuringJoin });
    }
    microphone.keep(stream);
    if (stream) joinAttemptStreams.add(stream);
    const name = state().displayName.trim();
    socket.emit(
      "room:join",
      { name, roomId, muted: stream === null, mediaProtocol: "sfu-v1", screenAudioSupported: true },
      (answer: unknown) => onJoinAnswer(answer, { generation, connectionId, roomId, stream, warning, name }),
    );
  }

  interface Attempt {
    generation: number;
    connectionId: string;
    /** The room that "room:join" named: the selection may have moved since. */
    roomId: string;
    stream: MediaStream | null;
    warning: AudioWarning | null;
    name: string;
  }

  function onJoinAnswer(raw: unknown, attempt: Attempt): void {
    const { generation, connectionId, roomId, stream, warning, name } = attempt;
    if (stream) joinAttemptStreams.delete(stream);
    if (!joinGeneration.isCurrent(generation)) return stopStream(stream);
    const ack = parseJoinAck(raw);
    if (!ack.ok) {
      microphone.drop(stream);
      return set({ error: ack.error || TEXTS.joinFailed });
    }
    if (!socket.connected || socket.id !== connectionId) {
      microphone.drop(stream);
      return set({ error: TEXTS.changedDuringJoin });
    }
    const self = ack.self;
    if (!self || self.id !== connectionId) {
      microphone.drop(stream);
      return set({ error: TEXTS.staleJoin });
    }
    if (transport.mediaTransport === "sfu" && ack.media === null) {
      microphone.drop(stream);
      socket.emit("room:leave");
      return set({ error: TEXTS.noMediaGrant });
    }

    writeDisplayName(name, storage);
    const peers = ack.peers.filter((peer) => peer.id !== self.id);
    known = new Map([self, ...peers].map((p) => [p.id, p]));
    voiceLost = false;
    inRoom = true;
    // Unlisted only when the list changed meanwhile; the next list names it.
    joinedRoom = state().rooms.find((room) => room.id === roomId) ?? { id: roomId, name: "", topic: "", count: 0 };
    set({
      selectedRoomId: roomId,
      selfId: self.id,
      joined: true,
      microphoneMuted: stream === null,
      audioWarning: warning,
      participants: [self, ...peers],
      chat: [],
      chatPinRequest: state().chatPinRequest + 1,
    });

    if (ack.media) {
      startMediaServer(ack.media, generation, stream);
    } else {
      set({ mediaMode: "mesh", mediaState: null });
      mesh?.connect(peers, self.id);
      notify("join", NOTICES.joinedSelf(roomName()));
    }
  }

  function startMediaServer(grant: MediaGrant | "invalid", generation: number, stream: MediaStream | null): void {
    const current = () => session === mediaSession && joinGeneration.isCurrent(generation) && inRoom;
    const callbacks: MediaServerCallbacks = {
      onTrack(participantId, kind, media) {
        if (current()) setRemoteMedia(participantId, kind, media);
      },
      onState(next, message) {
        if (current()) onMediaState(next, message);
      },
    };
    let session: MediaServerSession | null = null;
    set({ mediaMode: "sfu", mediaState: "connecting" });
    const connect = async () => {
      if (grant === "invalid") throw new Error(TEXTS.invalidMediaGrant);
      if (!options.mediaServer) throw new Error(TEXTS.mediaSessionNotReady);
      session = options.mediaServer(callbacks);
      mediaSession = session;
      const connecting = session.connect(grant);
      if (!state().microphoneMuted) session.setEnabled("audio", microphone.gateOpen()).catch(() => undefined);
      await connecting;
      if (!current()) {
        session.disconnect();
        return;
      }
      if (!state().microphoneBusy && microphone.stream() === stream) {
        await session.setTrack("audio", microphone.liveTrack());
        if (!current()) {
          session.disconnect();
          return;
        }
      }
      notify("join", NOTICES.joinedSelf(roomName()));
    };
    connect().catch((error: unknown) => {
      if (session !== null && !current()) return;
      if (!joinGeneration.isCurrent(generation) || !inRoom) return;
      if (!voiceLost) notify("connection-lost", NOTICES.voiceFailed);
      const message = errorMessage(error);
      teardown("media-failure");
      set({ error: message ? TEXTS.mediaFailedPrefix + message : TEXTS.mediaFailed });
    });
  }

  function onMediaState(next: MediaState, message?: string): void {
    if ((next === "reconnecting" || next === "disconnected") && !voiceLost) {
      voiceLost = true;
      notify("connection-lost", NOTICES.voiceLost);
    } else if (next === "connected" && voiceLost) {
      voiceLost = false;
      notify("reconnected", NOTICES.voiceBack);
    }
    const patch: Partial<RoomSessionState> = { mediaState: next };
    if (message) patch.error = message;
    else if (next === "reconnecting") patch.error = TEXTS.mediaReconnecting;
    else if (next === "connected" && state().error === TEXTS.mediaReconnecting) patch.error = "";
    set(patch);
  }

  // -------------------------------------------------------------------------
  // Teardown.

  type TeardownPath = "leave" | "disconnect" | "media-failure" | "unmount";

  function teardown(path: TeardownPath): void {
    if (path === "leave" || path === "media-failure") socket.emit("room:leave");
    // Common steps.
    known = new Map();
    const session = mediaSession;
    mediaSession = null;
    session?.disconnect();
    inRoom = false;
    joinedRoom = null;
    mesh?.closeAll();
    abandonJoinAttempts();
    microphone.release();
    for (const step of [...teardownSteps]) {
      try {
        step();
      } catch (error) {
        console.error("Quillmoor: teardown", error);
      }
    }
    voiceLost = false;
    // The joined room may have left the list during the stay.
    const listed = state().rooms.some((room) => room.id === state().selectedRoomId);
    const patch: Partial<RoomSessionState> = {
      selectedRoomId: listed ? state().selectedRoomId : (state().rooms[0]?.id ?? ""),
      mediaMode: "mesh",
      mediaState: null,
      selfId: null,
      remoteMedia: new Map(),
      participants: [],
      joined: false,
    };
    if (path !== "media-failure") {
      joinGeneration.bump();
      Object.assign(patch, { microphoneBusy: false, chat: [], audioWarning: null });
    }
    if (path === "leave") Object.assign(patch, { microphoneMuted: false, deafened: false });
    if (path === "disconnect") Object.assign(patch, { online: false, error: TEXTS.serverLost });
    set(patch);
  }

  function leave(): void {
    if (inRoom) notify("leave", NOTICES.leftSelf);
    teardown("leave");
  }

  // -------------------------------------------------------------------------
  // Signalling events.

  const handlers: Partial<ListenEvents> = {
    connect() {
      if (serverLost) {
        serverLost = false;
        notify("reconnected", NOTICES.serverBack);
      }
      set({ online: true, error: "", connectFailures: 0, connectCause: "" });
    },
    connect_error(error) {
      set({ connectFailures: state().connectFailures + 1, connectCause: connectionCause(error) });
    },
    disconnect() {
      if (inRoom) {
        serverLost = true;
        if (!voiceLost) notify("connection-lost", NOTICES.serverLost);
      }
      teardown("disconnect");
    },
    "room:list"(payload) {
      const rooms = parseRoomList(payload);
      if (rooms) setRooms(rooms, "keep");
    },
    "peer:joined"(payload) {
      const peer = parseParticipant(payload);
      if (!peer || !inRoom || peer.id === state().selfId || known.has(peer.id)) return;
      known.set(peer.id, peer);
      if (state().mediaMode === "mesh") mesh?.peerJoined(peer.id);
      notify("join", NOTICES.joined(peer.name));
      if (!state().participants.some((p) => p.id === peer.id)) set({ participants: [...state().participants, peer] });
    },
    "peer:left"(payload) {
      if (typeof payload !== "string" || payload === "") return;
      const peer = known.get(payload);
      known.delete(payload);
      if (inRoom && peer && payload !== state().selfId) notify("leave", NOTICES.left(peer.name));
      mesh?.disconnect(payload);
      const remoteMedia = new Map(state().remoteMedia);
      remoteMedia.delete(payload);
      set({ participants: state().participants.filter((p) => p.id !== payload), remoteMedia });
    },
    "peer:state"(payload) {
      const peer = parseParticipant(payload);
      if (!peer || !state().participants.some((p) => p.id === peer.id)) return;
      if (known.has(peer.id)) known.set(peer.id, peer);
      set({ participants: state().participants.map((p) => (p.id === peer.id ? peer : p)) });
    },
    "chat:message"(payload) {
      const message = parseChatMessage(payload);
      if (!message || !inRoom) return;
      set({ chat: [...state().chat, message].slice(-CHAT_LIMIT) });
    },
    "room:removed"(payload) {
      const notice = parseRemovedNotice(payload);
      leave();
      set({ error: removedText(notice.until, notice.reason) });
    },
  };

  function setRooms(rooms: Room[], selection: "first" | "keep"): void {
    // While joined, the selection is the room of the stay, whatever the list does.
    const keep = state().joined || (selection === "keep" && rooms.some((room) => room.id === state().selectedRoomId));
    set({ rooms, selectedRoomId: keep ? state().selectedRoomId : (rooms[0]?.id ?? "") });
  }

  function setRemoteMedia(participantId: string, kind: MediaKind, stream: MediaStream | null): void {
    if (!inRoom) return;
    const remoteMedia = new Map(state().remoteMedia);
    const entry = remoteMedia.get(participantId) ?? { audio: null, screenAudio: null, camera: null, screen: null, extraVideo: [] };
    remoteMedia.set(participantId, { ...entry, [kind]: stream });
    set({ remoteMedia });
  }

  async function sendTrack(kind: MediaKind, track: MediaStreamTrack | null): Promise<void> {
    if (state().mediaMode === "sfu") {
      if (!mediaSession) throw new Error(TEXTS.sendTrackNotReady);
      const limits = kind === "camera" || kind === "screen" ? (options.outgoingLimits?.(kind) ?? null) : null;
      await (limits ? mediaSession.setTrack(kind, track, limits) : mediaSession.setTrack(kind, track));
      return;
    }
    await mesh?.replaceTrack(kind, track);
  }

  // -------------------------------------------------------------------------

  return {
    getState: store.getState,
    subscribe: store.subscribe,
    start() {
      // Read again and written back: safe mode may have reset the stored values after this module loaded.
      microphone.setProcessing(microphone.readProcessing());
      const stopListening = listen(socket, handlers);
      set({ online: socket.connected });
      socket.connect();
      return () => {
        stopListening();
        if (inRoom) socket.emit("room:leave");
        teardown("unmount");
        socket.disconnect();
      };
    },
    join,
    leave,
    sendChat(text) {
      const trimmed = text.trim();
      if (trimmed === "" || !state().joined) return false;
      set({ chatPinRequest: state().chatPinRequest + 1 });
      socket.emit("chat:send", { text: trimmed });
      return true;
    },
    selectRoom(roomId) {
      if (state().joined || !state().rooms.some((room) => room.id === roomId)) return;
      set({ selectedRoomId: roomId });
    },
    setDisplayName(name) {
      set({ displayName: name.slice(0, DISPLAY_NAME_LIMIT) });
    },
    setRooms,
    toggleDeafened() {
      set({ deafened: !state().deafened });
    },
    toggleMicrophone: microphone.toggle,
    setMicrophoneGate: microphone.setGate,
    setProcessing: microphone.setProcessing,
    sendTrack,
    setRemoteMedia,
    addExtraVideo(participantId, stream) {
      if (!inRoom) return;
      const entry = state().remoteMedia.get(participantId) ?? { audio: null, screenAudio: null, camera: null, screen: null, extraVideo: [] };
      const ids = new Set(stream.getTracks().map((track) => track.id));
      if (entry.extraVideo.some((known) => known.getTracks().some((track) => ids.has(track.id)))) return;
      const remoteMedia = new Map(state().remoteMedia);
      remoteMedia.set(participantId, { ...entry, extraVideo: [...entry.extraVideo, stream] });
      set({ remoteMedia });
    },
    setError(text) {
      set({ error: text });
    },
    microphoneStream: microphone.stream,
    isPeer: (participantId) => inRoom && participantId !== state().selfId && known.has(participantId),
    announceCamera(camera) {
      if (!inRoom) return;
      const self = state().participants.find((p) => p.id === state().selfId);
      socket.emit("peer:state", { camera, muted: state().microphoneMuted, screenAudio: self?.screenAudio ?? false });
      set({ participants: state().participants.map((p) => (p.id === state().selfId ? { ...p, camera } : p)) });
    },
    announceScreen(sharing, screenAudio) {
      if (!inRoom) return;
      socket.emit("peer:state", { muted: microphone.heardAsMuted(), screenAudio, sharing });
      set({ participants: state().participants.map((p) => (p.id === state().selfId ? { ...p, sharing, screenAudio } : p)) });
    },
    hasMediaServerSession: () => mediaSession !== null,
    async setMediaQuality(kind, limits) {
      if (!mediaSession) throw new Error(TEXTS.sendTrackNotReady);
      await mediaSession.setQuality(kind, limits);
    },
    async refreshMediaLayers(kind) {
      if (!mediaSession) throw new Error(TEXTS.sendTrackNotReady);
      await mediaSession.refreshVideoLayers(kind);
    },
    addTeardownStep(step) {
      teardownSteps.add(step);
      return () => teardownSteps.delete(step);
    },
    currentRoom,
  };
}
