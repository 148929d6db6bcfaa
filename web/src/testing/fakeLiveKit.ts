// Stand-ins for the parts of livekit-client 2.25.0 that need a media server
// and a browser: the room with its local participant, and the local tracks.
// The enums, the event names and VideoPreset are the real SDK's, and the
// stand-ins keep its method shapes, so the session meets them as it would the SDK.
import * as LiveKit from "livekit-client";
import { vi } from "vitest";
import type { MediaServerSdk } from "../media/sfu/session";
import { deferred } from "./deferred";

export { deferred };

/** A capture track as the browser hands it over. */
export function inputTrack(kind: "audio" | "video", settings: MediaTrackSettings = {}) {
  return {
    kind,
    id: `${kind}-${Math.random()}`,
    readyState: "live" as MediaStreamTrackState,
    enabled: true,
    getSettings: () => settings,
    stop: vi.fn(function (this: { readyState: MediaStreamTrackState }) {
      this.readyState = "ended";
    }),
    addEventListener: vi.fn(),
    applyConstraints: vi.fn(async () => undefined),
  };
}
export type Input = ReturnType<typeof inputTrack>;
export const asTrack = (input: Input) => input as unknown as MediaStreamTrack;

/** An RTCRtpSender with `count` encodings; `failures` names the errors of the next setParameters calls. */
export function fakeSender(count: number, failures: string[] = []) {
  const applied: RTCRtpEncodingParameters[][] = [];
  const sender = {
    getParameters: vi.fn(() => ({ encodings: Array.from({ length: count }, () => ({ active: true }) as RTCRtpEncodingParameters) })),
    setParameters: vi.fn(async (parameters: { encodings: RTCRtpEncodingParameters[] }) => {
      const failure = failures.shift();
      if (failure) throw Object.assign(new Error(failure), { name: failure });
      applied.push(parameters.encodings.map((encoding) => ({ ...encoding })));
    }),
  };
  return { sender, applied };
}

export class FakeLocalTrack {
  static made: FakeLocalTrack[] = [];
  isMuted = false;
  sender: ReturnType<typeof fakeSender>["sender"] | undefined;
  readonly mute = vi.fn(async () => {
    this.isMuted = true;
    return this;
  });
  readonly unmute = vi.fn(async () => {
    this.isMuted = false;
    return this;
  });
  constructor(
    readonly mediaStreamTrack: Input,
    readonly constraints: unknown,
    readonly userProvidedTrack: boolean,
  ) {
    FakeLocalTrack.made.push(this);
  }
}

export class FakeRoom {
  static made: FakeRoom[] = [];
  readonly handlers = new Map<string, Set<(...args: unknown[]) => void>>();
  readonly connection = deferred();
  readonly connect = vi.fn((_url: string, _token: string, _options?: LiveKit.RoomConnectOptions) => this.connection.promise);
  readonly disconnect = vi.fn(async (_stopTracks?: boolean) => undefined);
  readonly published: Array<{ track: FakeLocalTrack; options: LiveKit.TrackPublishOptions }> = [];
  /** Settles publishTrack calls; by default at once. */
  publishGate: Promise<void> = Promise.resolve();
  nextSender: (() => ReturnType<typeof fakeSender>["sender"]) | null = null;
  readonly localParticipant = {
    publishTrack: vi.fn(async (track: FakeLocalTrack, options: LiveKit.TrackPublishOptions) => {
      await this.publishGate;
      track.sender = this.nextSender?.();
      this.published.push({ track, options });
      return { track, trackName: options.name };
    }),
    unpublishTrack: vi.fn(async (_track: FakeLocalTrack, _stopOnUnpublish?: boolean) => undefined),
  };
  constructor(readonly options: LiveKit.RoomOptions) {
    FakeRoom.made.push(this);
  }
  on(event: string, handler: (...args: unknown[]) => void) {
    if (!this.handlers.has(event)) this.handlers.set(event, new Set());
    this.handlers.get(event)!.add(handler);
    return this;
  }
  off(event: string, handler: (...args: unknown[]) => void) {
    this.handlers.get(event)?.delete(handler);
    return this;
  }
  emit(event: LiveKit.RoomEvent, ...args: unknown[]) {
    for (const handler of [...(this.handlers.get(event) ?? [])]) handler(...args);
  }
  listenerCount() {
    return [...this.handlers.values()].reduce((sum, set) => sum + set.size, 0);
  }
}

export const fakeSdk = {
  Room: FakeRoom,
  RoomEvent: LiveKit.RoomEvent,
  Track: LiveKit.Track,
  VideoPreset: LiveKit.VideoPreset,
  LocalAudioTrack: FakeLocalTrack,
  LocalVideoTrack: FakeLocalTrack,
} as unknown as MediaServerSdk;

/** A remote track, its publication and its participant as the SDK hands them to "trackSubscribed". */
export function remoteTrack(identity: string, kind: "audio" | "video", source: LiveKit.Track.Source, sid = `TR_${Math.random()}`) {
  const mediaStreamTrack = { id: `remote-${sid}`, kind } as unknown as MediaStreamTrack;
  const track = { kind, sid, mediaStreamTrack, isMuted: false };
  const publication = { trackSid: sid, source, kind, isEnabled: true, dimensions: undefined, setVideoDimensions: vi.fn() };
  const participant = { identity };
  return { track, publication, participant, args: [track, publication, participant] as const };
}

