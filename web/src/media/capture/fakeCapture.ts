// Stand-ins shared by the camera's and the screen share's tests: the browser's
// capture tracks and streams, device storage kept in a map, and the part of the
// room session that both captures use.
import { expect, vi } from "vitest";
import { createDeviceStorage } from "../../platform/deviceStorage";
import type { MediaKind, MediaMode } from "../types";

/** A captured track. Only `end()` fires its "ended", as in browsers. */
export class FakeTrack {
  readyState: "live" | "ended" = "live";
  enabled = true;
  private ended: Array<() => void> = [];
  constructor(
    readonly kind: "video" | "audio",
    private readonly deviceId = "",
    readonly label = "",
  ) {}
  stop = vi.fn(() => {
    // As in browsers: stopping a track does not fire its "ended".
    this.readyState = "ended";
  });
  addEventListener(_type: string, listener: () => void) {
    this.ended.push(listener);
  }
  applyConstraints = vi.fn(async (_constraints?: MediaTrackConstraints) => undefined);
  getSettings() {
    return { deviceId: this.deviceId, width: 1280, height: 720, frameRate: 30 };
  }
  getCapabilities() {
    return {};
  }
  /** The source went away: the device was unplugged, or the browser's own "stop sharing". */
  end() {
    this.readyState = "ended";
    for (const listener of this.ended) listener();
  }
}

/** A stream of `tracks`; removing a track takes it out of that list. */
export function fakeStream(tracks: FakeTrack[]) {
  return {
    getTracks: () => [...tracks],
    getVideoTracks: () => tracks.filter((track) => track.kind === "video"),
    getAudioTracks: () => tracks.filter((track) => track.kind === "audio"),
    removeTrack: (track: FakeTrack) => void tracks.splice(tracks.indexOf(track), 1),
  } as unknown as MediaStream;
}

/** An error of the kind the browser names, such as "NotAllowedError". */
export const named = (name: string, message = "") => Object.assign(new Error(message), { name });

/** Device storage that starts with `stored`; `values` shows what is written. */
export function memoryStorage(stored: Record<string, string>) {
  const values = new Map(Object.entries(stored));
  const storage = createDeviceStorage(() => ({
    getItem: (key) => values.get(key) ?? null,
    setItem: (key, value) => void values.set(key, value),
    removeItem: (key) => void values.delete(key),
  }));
  return { storage, values };
}

/**
 * The room session as both captures see it: joined in `mediaMode` with one
 * peer and a media server session. `errors` holds what it was told to show;
 * `tearDown` runs the steps added for leaving the room.
 */
export function fakeRoomSession(mediaMode: MediaMode) {
  const room = { joined: true, mediaMode, peers: ["peer-1"], mediaServer: true };
  const errors: string[] = [];
  const teardownSteps = new Set<() => void>();
  const session = {
    getState: () => ({ joined: room.joined, mediaMode: room.mediaMode }),
    sendTrack: vi.fn(async (_kind: MediaKind, _track: MediaStreamTrack | null) => undefined),
    setMediaQuality: vi.fn(async (_kind: "camera" | "screen", _limits: unknown) => undefined),
    refreshMediaLayers: vi.fn(async (_kind: "camera" | "screen") => undefined),
    setError: (text: string) => void errors.push(text),
    hasMediaServerSession: () => room.mediaServer,
    isPeer: (id: string) => room.peers.includes(id),
    addTeardownStep(step: () => void) {
      teardownSteps.add(step);
      return () => void teardownSteps.delete(step);
    },
  };
  const tearDown = () => [...teardownSteps].forEach((step) => step());
  return { room, errors, session, tearDown };
}

/** Plays the server: fires `event` with `payload` on `socket` and waits for the one answer. */
export async function answerTo(socket: { fire(event: string, ...args: unknown[]): void }, event: string, payload: unknown) {
  const answer = vi.fn();
  socket.fire(event, payload, answer);
  await vi.waitFor(() => expect(answer).toHaveBeenCalledTimes(1));
  return answer.mock.calls[0]?.[0];
}
