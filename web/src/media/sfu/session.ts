// The media server session: one LiveKit room connection per stay that carries
// every outgoing and incoming stream. It offers four per-kind operations (set a
// track, enable it, change its quality, refresh its layers), runs them strictly
// one after another once the connection is up, publishes video as a three-layer
// simulcast with the program's own layer rule, maps remote tracks back to
// participants by their identity, and reports a small state machine.
//
// The SDK itself is loaded only when a room enters media-server mode.

import type * as LiveKit from "livekit-client";
import type {
  LocalAudioTrack,
  LocalTrackPublication,
  LocalVideoTrack,
  RemoteParticipant,
  RemoteTrack,
  RemoteTrackPublication,
  Room,
  TrackPublishOptions,
} from "livekit-client";
import type { MediaKind, MediaState, OutgoingQuality } from "../types";
import { DEFAULT_CAMERA_BITRATE, DEFAULT_FRAMERATE, DEFAULT_SCREEN_BITRATE, publishLayers, senderEncodings } from "./layers";
import type { IncomingPublication, IncomingTrack } from "./incomingVideo";
import { errorMessage, errorName } from "../../base/errors";
import { isUsableGrantUrl } from "../../signalling/signallingPayloads";

export const SESSION_TEXTS = {
  alreadyConnected: "Подключение к медиасерверу уже создано.",
  invalidGrant: "Сервер вернул некорректные параметры медиасоединения.",
  connectFailed: "Не удалось соединиться с медиасервером.",
  lost: "Связь с медиасервером потеряна. Попробуй войти в комнату заново.",
  subscriptionFailed: "Не удалось получить поток участника.",
  closed: "Медиасоединение уже закрыто.",
  noConnection: "Нет соединения с медиасервером. Войди в комнату снова.",
  badQuality: "Некорректное качество исходящего видео.",
  badTrack: "Исходящий медиатрек недоступен или имеет неправильный тип.",
  captureStopped: "Захват медиа остановлен до отправки.",
  closedDuringPublish: "Медиасоединение закрыто во время публикации.",
} as const;

/** The parts of the SDK this session uses. */
export type MediaServerSdk = Pick<typeof LiveKit, "Room" | "RoomEvent" | "Track" | "LocalAudioTrack" | "LocalVideoTrack" | "VideoPreset">;

export interface MediaGrantLike {
  url: string;
  token: string;
  iceServers?: RTCIceServer[] | null | undefined;
}

export interface MediaServerCallbacks {
  onTrack(participantId: string, kind: MediaKind, stream: MediaStream | null): void;
  onState(state: MediaState, message?: string): void;
}

/** Registration of received media-server videos with the incoming video quality. */
export interface IncomingVideoRegistry {
  register(stream: MediaStream, track: IncomingTrack, publication: IncomingPublication): () => void;
}

export interface MediaServerSessionOptions extends MediaServerCallbacks {
  incomingVideo: IncomingVideoRegistry;
  loadSdk?: () => Promise<MediaServerSdk>;
  createStream?: (track: MediaStreamTrack) => MediaStream;
}

export interface MediaServerSession {
  connect(grant: MediaGrantLike): Promise<void>;
  setTrack(kind: MediaKind, track: MediaStreamTrack | null, quality?: OutgoingQuality): Promise<void>;
  setEnabled(kind: MediaKind, enabled: boolean): Promise<void>;
  setQuality(kind: MediaKind, quality: OutgoingQuality): Promise<void>;
  refreshVideoLayers(kind: MediaKind): Promise<void>;
  disconnect(): void;
}

/** A normalised quality: a null frame rate means "no limit" and survives merging. */
interface Quality {
  maxBitrate?: number;
  maxFramerate?: number | null;
}

type LocalMediaTrack = LocalAudioTrack | LocalVideoTrack;

interface Published {
  input: MediaStreamTrack;
  local: LocalMediaTrack;
  publication: LocalTrackPublication;
  quality: Quality;
  width: number | undefined;
  height: number | undefined;
}

interface RemoteEntry {
  identity: string;
  trackSid: string;
  participantId: string;
  kind: MediaKind;
  mediaTrack: MediaStreamTrack;
  release: (() => void) | null;
}

interface SessionRecord {
  sdk: MediaServerSdk | null;
  room: Room | null;
  ready: Promise<void>;
  queue: Promise<void>;
  closed: boolean;
  publications: Map<MediaKind, Published>;
  inputs: Map<MediaKind, MediaStreamTrack>;
  enabled: Map<MediaKind, boolean>;
  quality: Map<MediaKind, Quality>;
  remote: Map<string, RemoteEntry>;
  listeners: Array<[string, (...args: never) => void]>;
}

export function normalizeQuality(quality: OutgoingQuality | undefined): Quality {
  const normalized: Quality = {};
  if (!quality) return normalized;
  const positive = (value: unknown) => typeof value === "number" && Number.isFinite(value) && value > 0;
  if (quality.maxBitrate !== undefined) {
    if (!positive(quality.maxBitrate)) throw new Error(SESSION_TEXTS.badQuality);
    normalized.maxBitrate = quality.maxBitrate;
  }
  if (quality.maxFramerate === null) normalized.maxFramerate = null;
  else if (quality.maxFramerate !== undefined) {
    if (!positive(quality.maxFramerate)) throw new Error(SESSION_TEXTS.badQuality);
    normalized.maxFramerate = quality.maxFramerate;
  }
  return normalized;
}

function sameQuality(a: Quality, b: Quality): boolean {
  return a.maxBitrate === b.maxBitrate && a.maxFramerate === b.maxFramerate;
}

const isVideoKind = (kind: MediaKind) => kind === "camera" || kind === "screen";

export function createMediaServerSession(options: MediaServerSessionOptions): MediaServerSession {
  const loadSdk = options.loadSdk ?? (() => import("livekit-client"));
  const createStream = options.createStream ?? ((track: MediaStreamTrack) => new MediaStream([track]));
  let current: SessionRecord | null = null;

  const report = (state: MediaState, message?: string) => {
    if (message === undefined) options.onState(state);
    else options.onState(state, message);
  };
  const isLive = (record: SessionRecord) => current === record && !record.closed;

  function dropListeners(record: SessionRecord): void {
    const room = record.room;
    if (room) for (const [event, handler] of record.listeners) room.off(event as never, handler as never);
    record.listeners = [];
  }

  // ---------------------------------------------------------------------------
  // Remote tracks.

  function release(record: SessionRecord, key: string): void {
    const entry = record.remote.get(key);
    if (!entry) return;
    record.remote.delete(key);
    entry.release?.();
    options.onTrack(entry.participantId, entry.kind, null);
  }

  function releaseWhere(record: SessionRecord, matches: (entry: RemoteEntry) => boolean): void {
    for (const [key, entry] of [...record.remote]) if (matches(entry)) release(record, key);
  }

  function receive(record: SessionRecord, track: RemoteTrack, publication: RemoteTrackPublication, participant: RemoteParticipant): void {
    const sdk = record.sdk!;
    const identity = participant.identity;
    const colon = identity.indexOf(":");
    if (colon <= 0) return;
    const participantId = identity.slice(0, colon);
    const kind: MediaKind =
      publication.source === sdk.Track.Source.ScreenShareAudio
        ? "screenAudio"
        : publication.source === sdk.Track.Source.ScreenShare
          ? "screen"
          : track.kind === sdk.Track.Kind.Audio
            ? "audio"
            : "camera";
    const key = `${participantId}:${kind}`;
    const mediaTrack = track.mediaStreamTrack;
    const old = record.remote.get(key);
    if (old && old.identity === identity && old.trackSid === publication.trackSid && old.mediaTrack === mediaTrack) return;
    old?.release?.();
    const stream = createStream(mediaTrack);
    const isVideo = track.kind === sdk.Track.Kind.Video;
    const releaseVideo = isVideo
      ? options.incomingVideo.register(stream, track as unknown as IncomingTrack, publication as unknown as IncomingPublication)
      : null;
    record.remote.set(key, { identity, trackSid: publication.trackSid, participantId, kind, mediaTrack, release: releaseVideo });
    options.onTrack(participantId, kind, stream);
  }

  function subscribe(record: SessionRecord, sdk: MediaServerSdk, room: Room): void {
    const E = sdk.RoomEvent;
    const on = <A extends unknown[]>(event: string, handler: (...args: A) => void) => {
      const guarded = (...args: A) => {
        if (isLive(record)) handler(...args);
      };
      room.on(event as never, guarded as never);
      record.listeners.push([event, guarded as unknown as (...args: never) => void]);
    };
    on(E.TrackSubscribed, (track: RemoteTrack, publication: RemoteTrackPublication, participant: RemoteParticipant) =>
      receive(record, track, publication, participant),
    );
    on(E.TrackUnsubscribed, (track: RemoteTrack, publication: RemoteTrackPublication, participant: RemoteParticipant) =>
      releaseWhere(
        record,
        (entry) =>
          entry.identity === participant.identity && entry.trackSid === publication.trackSid && entry.mediaTrack === track.mediaStreamTrack,
      ),
    );
    on(E.TrackUnpublished, (publication: RemoteTrackPublication, participant: RemoteParticipant) =>
      releaseWhere(record, (entry) => entry.identity === participant.identity && entry.trackSid === publication.trackSid),
    );
    on(E.ParticipantDisconnected, (participant: RemoteParticipant) =>
      releaseWhere(record, (entry) => entry.identity === participant.identity),
    );
    on(E.Reconnecting, () => report("reconnecting"));
    on(E.SignalReconnecting, () => report("reconnecting"));
    on(E.Reconnected, () => report("connected"));
    on(E.Disconnected, () => {
      record.closed = true;
      releaseWhere(record, () => true);
      report("disconnected", SESSION_TEXTS.lost);
    });
    on(E.TrackSubscriptionFailed, (_trackSid: string, _participant: RemoteParticipant, reason?: unknown) => {
      console.warn("Quillmoor SFU subscription failed", reason);
      report("connected", SESSION_TEXTS.subscriptionFailed);
    });
  }

  // ---------------------------------------------------------------------------
  // Connect and disconnect.

  async function connect(grant: MediaGrantLike): Promise<void> {
    if (current) throw new Error(SESSION_TEXTS.alreadyConnected);
    const { url } = grant;
    if (!isUsableGrantUrl(url) || !grant.token) throw new Error(SESSION_TEXTS.invalidGrant);
    const record: SessionRecord = {
      sdk: null,
      room: null,
      ready: Promise.resolve(),
      queue: Promise.resolve(),
      closed: false,
      publications: new Map(),
      inputs: new Map(),
      enabled: new Map(),
      quality: new Map(),
      remote: new Map(),
      listeners: [],
    };
    current = record;
    record.ready = (async () => {
      const sdk = await loadSdk();
      if (record.closed) throw new Error(SESSION_TEXTS.closed);
      record.sdk = sdk;
      const room = new sdk.Room({
        adaptiveStream: { pixelDensity: 1, pauseVideoInBackground: false },
        dynacast: true,
        stopLocalTrackOnUnpublish: false,
        disconnectOnPageLeave: true,
        publishDefaults: { simulcast: true, stopMicTrackOnMute: false },
      });
      record.room = room;
      subscribe(record, sdk, room);
      const iceServers = grant.iceServers ?? [];
      await room.connect(url, grant.token, { autoSubscribe: true, ...(iceServers.length > 0 ? { rtcConfig: { iceServers } } : {}) });
    })();
    report("connecting");
    try {
      await record.ready;
    } catch (error) {
      record.closed = true;
      dropListeners(record);
      record.room?.disconnect(false).catch(() => undefined);
      if (current === record) {
        releaseWhere(record, () => true);
        current = null;
        report("disconnected", errorMessage(error) || SESSION_TEXTS.connectFailed);
      }
      throw error;
    }
    if (isLive(record)) report("connected");
  }

  function disconnect(): void {
    const record = current;
    current = null;
    if (!record) return;
    record.closed = true;
    dropListeners(record);
    releaseWhere(record, () => true);
    record.room?.disconnect(false).catch(() => undefined);
    record.publications.clear();
    record.inputs.clear();
  }

  // ---------------------------------------------------------------------------
  // The operation queue.

  function enqueue<T>(record: SessionRecord, step: () => Promise<T>): Promise<T> {
    const run = record.queue.then(async () => {
      await record.ready;
      if (!isLive(record)) throw new Error(SESSION_TEXTS.closed);
      return step();
    });
    record.queue = run.then(
      () => undefined,
      () => undefined,
    );
    return run;
  }

  function openRecord(): SessionRecord {
    const record = current;
    if (!record || record.closed) throw new Error(SESSION_TEXTS.noConnection);
    return record;
  }

  // ---------------------------------------------------------------------------
  // Publishing and the layer rule.

  async function applyLayers(published: Published, quality: Quality): Promise<void> {
    const sender = published.local.sender;
    if (!sender) return;
    const settings = published.input.getSettings();
    const width = settings.width || published.width || 1280;
    const height = settings.height || published.height || 720;
    const short = Math.min(width, height);
    const bitrate = quality.maxBitrate ?? DEFAULT_CAMERA_BITRATE;
    const framerate = quality.maxFramerate === undefined ? DEFAULT_FRAMERATE : quality.maxFramerate;
    for (let attempt = 1; ; attempt += 1) {
      const parameters = sender.getParameters();
      const encodings = parameters.encodings ?? [];
      if (encodings.length === 0) return;
      const values = senderEncodings(encodings.length, short, bitrate, framerate);
      encodings.forEach((encoding, index) => {
        const value = values[index]!;
        encoding.scaleResolutionDownBy = value.scaleResolutionDownBy;
        encoding.maxBitrate = value.maxBitrate;
        if (value.maxFramerate === undefined) delete encoding.maxFramerate;
        else encoding.maxFramerate = value.maxFramerate;
      });
      try {
        await sender.setParameters(parameters);
        break;
      } catch (error) {
        if (errorName(error) !== "InvalidModificationError" || attempt >= 3) throw error;
      }
    }
    published.width = settings.width ?? published.width;
    published.height = settings.height ?? published.height;
  }

  async function applyEnablement(record: SessionRecord, kind: MediaKind): Promise<void> {
    const published = record.publications.get(kind);
    if (!published) return;
    const wanted = record.enabled.get(kind) ?? published.input.enabled;
    if (wanted) {
      await published.local.unmute();
    } else {
      published.input.enabled = false;
      await published.local.mute();
    }
  }

  async function publish(record: SessionRecord, kind: MediaKind, input: MediaStreamTrack, quality: Quality): Promise<void> {
    if (input.readyState !== "live") throw new Error(SESSION_TEXTS.captureStopped);
    const sdk = record.sdk!;
    const room = record.room!;
    const enabled = record.enabled.get(kind) ?? input.enabled;
    input.enabled = enabled;
    const local: LocalMediaTrack = isVideoKind(kind)
      ? new sdk.LocalVideoTrack(input, undefined, true)
      : new sdk.LocalAudioTrack(input, undefined, true);
    if (!enabled) await local.mute();

    const Source = sdk.Track.Source;
    const source = { audio: Source.Microphone, screenAudio: Source.ScreenShareAudio, camera: Source.Camera, screen: Source.ScreenShare }[kind];
    const publishOptions: TrackPublishOptions = {
      source,
      name: `quillmoor-${kind}`,
      simulcast: isVideoKind(kind),
      stopMicTrackOnMute: false,
    };
    if (kind === "screenAudio") Object.assign(publishOptions, { forceStereo: true, audioPreset: { maxBitrate: 128_000 }, dtx: false });
    let settings = { width: undefined as number | undefined, height: undefined as number | undefined };
    if (isVideoKind(kind)) {
      const bitrate = quality.maxBitrate ?? (kind === "screen" ? DEFAULT_SCREEN_BITRATE : DEFAULT_CAMERA_BITRATE);
      const top: { maxBitrate: number; maxFramerate?: number } = { maxBitrate: bitrate };
      if (typeof quality.maxFramerate === "number") top.maxFramerate = quality.maxFramerate;
      const own = input.getSettings();
      settings = { width: own.width, height: own.height };
      const layers = publishLayers(own.width ?? 1280, own.height ?? 720, bitrate, typeof quality.maxFramerate === "number" ? quality.maxFramerate : DEFAULT_FRAMERATE).map(
        (layer) => new sdk.VideoPreset(layer.width, layer.height, layer.maxBitrate, layer.maxFramerate),
      );
      publishOptions.videoCodec = "vp8";
      publishOptions.degradationPreference = "balanced";
      if (kind === "screen") {
        publishOptions.screenShareEncoding = top;
        publishOptions.screenShareSimulcastLayers = layers;
      } else {
        publishOptions.videoEncoding = top;
        publishOptions.videoSimulcastLayers = layers;
      }
    }

    const publication = await room.localParticipant.publishTrack(local, publishOptions);
    if (!isLive(record)) {
      await room.localParticipant.unpublishTrack(local, false).catch(() => undefined);
      throw new Error(SESSION_TEXTS.closedDuringPublish);
    }
    record.publications.set(kind, { input, local, publication, quality, width: settings.width, height: settings.height });
    await applyEnablement(record, kind);
  }

  // ---------------------------------------------------------------------------
  // Operations.

  async function setTrack(kind: MediaKind, track: MediaStreamTrack | null, quality?: OutgoingQuality): Promise<void> {
    const record = current;
    if (!record || record.closed) {
      if (track === null) return;
      throw new Error(SESSION_TEXTS.noConnection);
    }
    const wanted = normalizeQuality(quality);
    const expected = kind === "audio" || kind === "screenAudio" ? "audio" : "video";
    if (track && (track.kind !== expected || track.readyState !== "live")) throw new Error(SESSION_TEXTS.badTrack);
    if (track) record.inputs.set(kind, track);
    else record.inputs.delete(kind);
    return enqueue(record, async () => {
      const merged: Quality = { ...record.quality.get(kind), ...wanted };
      record.quality.set(kind, merged);
      const published = record.publications.get(kind);
      if (published && track && published.input === track) {
        if (!sameQuality(published.quality, merged)) {
          if (isVideoKind(kind)) await applyLayers(published, merged);
          published.quality = merged;
        }
        await applyEnablement(record, kind);
        return;
      }
      if (published) {
        record.publications.delete(kind);
        await record.room!.localParticipant.unpublishTrack(published.local, false);
      }
      if (track) await publish(record, kind, track, merged);
    });
  }

  async function setEnabled(kind: MediaKind, enabled: boolean): Promise<void> {
    const record = openRecord();
    record.enabled.set(kind, enabled);
    const input = record.inputs.get(kind);
    if (input) input.enabled = enabled;
    const published = record.publications.get(kind);
    if (published) published.input.enabled = enabled;
    return enqueue(record, () => applyEnablement(record, kind));
  }

  async function setQuality(kind: MediaKind, quality: OutgoingQuality): Promise<void> {
    const record = openRecord();
    const wanted = normalizeQuality(quality);
    return enqueue(record, async () => {
      const merged: Quality = { ...record.quality.get(kind), ...wanted };
      record.quality.set(kind, merged);
      const published = record.publications.get(kind);
      if (published && !sameQuality(published.quality, merged)) {
        if (isVideoKind(kind)) await applyLayers(published, merged);
        published.quality = merged;
      }
    });
  }

  async function refreshVideoLayers(kind: MediaKind): Promise<void> {
    const record = openRecord();
    return enqueue(record, async () => {
      const published = record.publications.get(kind);
      if (!published || published.input.readyState !== "live" || !isVideoKind(kind)) return;
      const { width, height } = published.input.getSettings();
      if (width === published.width && height === published.height) return;
      await applyLayers(published, published.quality);
    });
  }

  return { connect, setTrack, setEnabled, setQuality, refreshVideoLayers, disconnect };
}
