// The own microphone during a stay: opening it with the three processing
// options, the microphone switch (with the reopening of a lost or refused
// device and its sending along the current media path), push-to-talk's gate,
// the processing options, and the device going away. The room session
// composes it; the microphone's part of the room's state (muted, busy, the
// audio warning, the processing options) is changed through the session part.

import { deviceStorage, readOptInFlag, readOptOutFlag, STORAGE_KEYS, type DeviceStorage } from "../../platform/deviceStorage";
import { errorMessage, errorName } from "../../base/errors";
import { stopStream } from "../../base/streams";
import type { Generation } from "../../base/generation";
import type { MediaMode } from "../types";

export const MICROPHONE_TEXTS = {
  needsHttps: "Для микрофона открой Quillmoor по HTTPS.",
  noTrack: "Устройство не вернуло аудиодорожку микрофона.",
  failed: "Не удалось включить микрофон.",
  failedPrefix: "Не удалось включить микрофон: ",
  undoFailed: "Не удалось восстановить аудиосоединение после ошибки микрофона.",
  stateFailed: "Не удалось передать состояние микрофона медиасерверу. Попробуй переключить микрофон снова.",
  processingFailed: "Не удалось изменить обработку микрофона.",
  sessionNotReady: "Соединение с медиасервером ещё не готово.",
} as const;

export type AudioWarning = "secure-context" | "permission-denied" | "device-unavailable";

export interface MicrophoneProcessing {
  noiseSuppression: boolean;
  echoCancellation: boolean;
  autoGainControl: boolean;
}

/** The microphone's fields of the room's state. */
export interface MicrophoneState {
  microphoneMuted: boolean;
  microphoneBusy: boolean;
  audioWarning: AudioWarning | null;
  processing: MicrophoneProcessing;
}

export interface Capture {
  /** A secure context with getUserMedia. */
  available(): boolean;
  getUserMedia(constraints: MediaStreamConstraints): Promise<MediaStream>;
}

export const browserCapture: Capture = {
  available: () =>
    typeof window !== "undefined" && window.isSecureContext && typeof navigator.mediaDevices?.getUserMedia === "function",
  getUserMedia: (constraints) => navigator.mediaDevices.getUserMedia(constraints),
};

/** The media server session as the microphone uses it. */
export interface MicrophoneServerPart {
  setEnabled(kind: "audio", enabled: boolean): Promise<void>;
  setTrack(kind: "audio", track: MediaStreamTrack | null): Promise<void>;
}

/** The mesh as the microphone uses it. */
export interface MicrophoneMeshPart {
  /** Sends a new microphone on every connection; switches the changed ones back on failure. */
  enableMicrophone(track: MediaStreamTrack): Promise<void>;
}

/** What the microphone needs of the room session. */
export interface MicrophoneSessionPart {
  getState(): MicrophoneState & { mediaMode: MediaMode };
  /** Changes the microphone's fields of the room's state, and its status line. */
  set(patch: Partial<MicrophoneState> & { error?: string }): void;
  /** Between a successful join and any way out of the room. */
  inRoom(): boolean;
  /** Changes at every join attempt and every way out of a room. */
  joinGeneration: Pick<Generation, "current" | "isCurrent">;
  mediaServer(): MicrophoneServerPart | null;
  /** Sends "peer:state" with `muted`, marks the own card and sets `extra` in the same change. */
  announceMuted(muted: boolean, extra?: Partial<MicrophoneState> & { error?: string }): void;
}

export interface MicrophoneOptions {
  session: MicrophoneSessionPart;
  mesh: MicrophoneMeshPart | null;
  capture?: Capture;
  storage?: DeviceStorage;
}

export function readProcessing(storage: DeviceStorage = deviceStorage): MicrophoneProcessing {
  return {
    noiseSuppression: readOptOutFlag(STORAGE_KEYS.noiseSuppression, storage),
    echoCancellation: readOptInFlag(STORAGE_KEYS.echoCancellation, storage),
    autoGainControl: readOptInFlag(STORAGE_KEYS.autoGainControl, storage),
  };
}

export function createMicrophone(options: MicrophoneOptions) {
  const { session, mesh } = options;
  const capture = options.capture ?? browserCapture;
  const storage = options.storage ?? deviceStorage;
  const state = () => session.getState();

  // The kept stream of this stay, if any.
  let microphone: MediaStream | null = null;
  // Push-to-talk: open unless push-to-talk holds the microphone back.
  let gate = true;

  function constraints(): MediaStreamConstraints {
    const { noiseSuppression, echoCancellation, autoGainControl } = state().processing;
    return { audio: { noiseSuppression, echoCancellation, autoGainControl } };
  }

  /** A microphone for a join: the stream, or none and why. */
  async function open(): Promise<{ stream: MediaStream | null; warning: AudioWarning | null }> {
    if (!capture.available()) return { stream: null, warning: "secure-context" };
    try {
      return { stream: await capture.getUserMedia(constraints()), warning: null };
    } catch (error) {
      return { stream: null, warning: errorName(error) === "NotAllowedError" ? "permission-denied" : "device-unavailable" };
    }
  }

  /** Keeps `stream` as the stay's microphone and watches its end. */
  function keep(stream: MediaStream | null): void {
    microphone = stream;
    for (const track of stream?.getAudioTracks() ?? []) {
      if (!gate) track.enabled = false;
      track.addEventListener("ended", () => onEnded(stream), { once: true });
    }
  }

  /** Stops `stream`, and forgets it when it is the kept one. */
  function drop(stream: MediaStream | null): void {
    stopStream(stream);
    if (microphone === stream) microphone = null;
  }

  /** The way out of a room: the kept microphone stops. */
  function release(): void {
    stopStream(microphone);
    microphone = null;
  }

  function onEnded(stream: MediaStream | null): void {
    if (stream !== microphone || !session.inRoom()) return;
    for (const track of stream?.getTracks() ?? []) track.enabled = false;
    session.mediaServer()?.setEnabled("audio", false).catch(() => undefined);
    session.announceMuted(true, { audioWarning: "device-unavailable" });
  }

  function liveTrack(): MediaStreamTrack | null {
    return microphone?.getAudioTracks().find((track) => track.readyState === "live") ?? null;
  }

  // -------------------------------------------------------------------------
  // The microphone switch.

  async function toggle(): Promise<void> {
    if (!session.inRoom() || state().microphoneBusy) return;
    const targetMuted = !state().microphoneMuted;
    if (!targetMuted && !liveTrack()) {
      await reopen();
      return;
    }
    const sending = !targetMuted && gate;
    for (const track of microphone?.getAudioTracks() ?? []) track.enabled = sending;
    const server = session.mediaServer();
    if (state().mediaMode === "sfu" && server) {
      server.setEnabled("audio", sending).catch(() => {
        if (server === session.mediaServer() && session.inRoom()) session.set({ error: MICROPHONE_TEXTS.stateFailed });
      });
    }
    session.announceMuted(targetMuted, targetMuted ? {} : { audioWarning: null });
  }

  async function reopen(): Promise<void> {
    if (!capture.available()) return session.set({ error: MICROPHONE_TEXTS.needsHttps });
    const generation = session.joinGeneration.current();
    const opened = gate;
    session.set({ microphoneBusy: true });
    let stream: MediaStream | null = null;
    // A stay that ended meanwhile (any way out, the media failure included)
    // gets neither the stream nor a word to the room.
    const stale = () => !session.joinGeneration.isCurrent(generation) || !session.inRoom();
    try {
      stream = await capture.getUserMedia(constraints());
      if (stale()) {
        stopStream(stream);
        return;
      }
      const track = stream.getAudioTracks()[0];
      if (!track) throw new Error(MICROPHONE_TEXTS.noTrack);
      track.enabled = opened;
      await send(track, opened);
      if (stale()) {
        stopStream(stream);
        return;
      }
      stopStream(microphone);
      keep(stream);
      session.announceMuted(false, { audioWarning: null });
      // Push-to-talk changed while the microphone opened.
      if (gate !== opened) applyGate();
    } catch (error) {
      stopStream(stream);
      if (stale()) return;
      const message = errorMessage(error);
      session.set({ error: message ? MICROPHONE_TEXTS.failedPrefix + message : MICROPHONE_TEXTS.failed });
    } finally {
      if (session.joinGeneration.isCurrent(generation)) session.set({ microphoneBusy: false });
    }
  }

  async function send(track: MediaStreamTrack, enabled: boolean): Promise<void> {
    if (state().mediaMode === "sfu") {
      const server = session.mediaServer();
      if (!server) throw new Error(MICROPHONE_TEXTS.sessionNotReady);
      await server.setEnabled("audio", enabled).catch(() => undefined);
      try {
        await server.setTrack("audio", track);
      } catch (error) {
        try {
          await server.setEnabled("audio", false);
          await server.setTrack("audio", null);
        } catch {
          throw new Error(MICROPHONE_TEXTS.undoFailed);
        }
        throw error;
      }
      return;
    }
    // The mesh walks its connections and switches back the ones it changed.
    await mesh?.enableMicrophone(track);
  }

  // -------------------------------------------------------------------------
  // Push-to-talk takes the paths of the microphone switch without its word to
  // the room: the track's enablement in the mesh, and in media-server mode the
  // session's own mute as well, which the session would otherwise undo when it
  // publishes the track.

  function setGate(open: boolean): void {
    if (open === gate) return;
    gate = open;
    if (!state().microphoneMuted && !state().microphoneBusy) applyGate();
  }

  function applyGate(): void {
    const sending = gate && !state().microphoneMuted;
    for (const track of microphone?.getAudioTracks() ?? []) track.enabled = sending;
    const server = session.mediaServer();
    if (state().mediaMode !== "sfu" || !server) return;
    server.setEnabled("audio", sending).catch(() => {
      if (server !== session.mediaServer() || !session.inRoom()) return;
      // The room does not hear a microphone the media server would not
      // unmute: it is shown and announced as off, and its button tries again.
      if (sending && gate && !state().microphoneMuted) {
        for (const track of microphone?.getAudioTracks() ?? []) track.enabled = false;
        server.setEnabled("audio", false).catch(() => undefined);
        session.announceMuted(true, { error: MICROPHONE_TEXTS.stateFailed });
      } else {
        session.set({ error: MICROPHONE_TEXTS.stateFailed });
      }
    });
  }

  // -------------------------------------------------------------------------

  function setProcessing(patch: Partial<MicrophoneProcessing>): void {
    const processing = { ...state().processing, ...patch };
    storage.setItem(STORAGE_KEYS.noiseSuppression, String(processing.noiseSuppression));
    storage.setItem(STORAGE_KEYS.echoCancellation, String(processing.echoCancellation));
    storage.setItem(STORAGE_KEYS.autoGainControl, String(processing.autoGainControl));
    session.set({ processing });
    const tracks = microphone?.getAudioTracks() ?? [];
    Promise.all(tracks.map((track) => track.applyConstraints({ ...processing }))).catch(() => {
      session.set({ error: MICROPHONE_TEXTS.processingFailed });
    });
  }

  /**
   * What the others hear: muted unless a microphone track is enabled and live.
   * A track that push-to-talk holds back is on, as the room was told.
   */
  function heardAsMuted(): boolean {
    const heldBack = !gate && !state().microphoneMuted;
    return !(microphone?.getAudioTracks().some((track) => (track.enabled || heldBack) && track.readyState === "live") ?? false);
  }

  return {
    open,
    keep,
    drop,
    release,
    /** The kept stream of this stay, if any. */
    stream: () => microphone,
    liveTrack,
    gateOpen: () => gate,
    toggle,
    setGate,
    setProcessing,
    readProcessing: () => readProcessing(storage),
    heardAsMuted,
  };
}

export type Microphone = ReturnType<typeof createMicrophone>;
