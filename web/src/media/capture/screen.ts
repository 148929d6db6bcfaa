// The own screen share while in a room: its quality settings, starting and
// stopping it (from the button or from the end of the captured picture), the
// announcements to the room, and the answer to a viewer who asks for a fresh
// screen picture. The picture leaves as "screen" and its sound as
// "screenAudio" through the session's send-track function, in both media modes.

import {
  clampScreenBitrate,
  deviceStorage,
  readOptInFlag,
  readScreenBitrate,
  readScreenFps,
  readScreenResolution,
  STORAGE_KEYS,
  type DeviceStorage,
} from "../../platform/deviceStorage";
import type { MediaKind, MediaMode, SenderLimits } from "../types";
import type { SignalSocket } from "../../signalling/signalling";
import { isRecord } from "../../signalling/signallingPayloads";
import { screenConstraints, screenLimits, type ScreenSettings } from "./screenOptions";
import { errorMessage, errorName } from "../../base/errors";
import { stopStream } from "../../base/streams";
import { createGeneration, Stale } from "../../base/generation";
import { createStore } from "../../ui/store";
import { createOutgoingVideo, OUTGOING_VIDEO_TEXTS } from "./outgoingVideo";

export const SCREEN_TEXTS = {
  needsHttps: "Для демонстрации экрана открой Quillmoor по HTTPS (на этом ПК также подходит localhost).",
  unsupportedBrowser:
    "Этот браузер не поддерживает демонстрацию экрана. Камера и микрофон работают отдельно. Смотреть демонстрацию с ПК можно, передавать экран из этого браузера нельзя.",
  notSupported:
    "Этот браузер или встроенный просмотр не поддерживает захват экрана. Камера и микрофон используют другой способ доступа и могут работать. Для демонстрации экрана используй отдельный Chrome или Edge на ПК.",
  notAllowed: "Выбор экрана отменён или доступ запрещён. Нажми «Экран» снова и разреши демонстрацию.",
  invalidState: "Открой вкладку Quillmoor и нажми «Экран» ещё раз — выбор экрана требует активного окна.",
  captureFailedPrefix: "Не удалось получить доступ к экрану: ",
  noVideo: "Браузер не вернул видеопоток для демонстрации.",
  startedQualityPrefix: "Демонстрация запущена, но не удалось применить выбранное качество: ",
  startedQuality: "Демонстрация запущена, но не удалось применить выбранное качество.",
  cameraQualityPrefix: "Демонстрация работает, но не удалось обновить качество камеры: ",
  cameraQuality: "Демонстрация работает, но не удалось обновить качество камеры.",
  sendFailedPrefix: "Экран захвачен, но не удалось передать его участникам: ",
  clearFailed: " Не удалось очистить видеотрек у всех участников.",
  startFailed: "Не удалось начать демонстрацию экрана.",
  quality: "Не удалось применить выбранное качество. Попробуй снизить разрешение, FPS или битрейт.",
  bitrate: "Не удалось изменить битрейт экрана.",
  peerGone: OUTGOING_VIDEO_TEXTS.peerGone,
  stopped: "Демонстрация экрана уже остановлена. Запусти её снова.",
  connectionClosed: "Соединение с участником уже закрыто.",
  refreshFailed: OUTGOING_VIDEO_TEXTS.refreshFailed,
} as const;

export const SCREEN_NOTES = {
  sfu: "Битрейт ограничивает основной слой. Дополнительные облегчённые слои для зрителей увеличивают общий расход; ненужные слои отключаются.",
  mesh: "Выбранный битрейт — верхний предел на каждого получателя.",
  common: " Реальный расход зависит от изображения и связи. Настройки экрана меняются на передающем ПК; камера настраивается отдельно.",
  audioHint:
    "Выбери до запуска экрана и разреши звук в окне выбора источника. Если источник не предоставляет звук, демонстрация продолжится без него. У зрителей своя громкость.",
  // The embedded view of the desktop program has no source picker and gives
  // no sound with the picture: its hint says so rather than promise sound.
  audioHintEmbedded:
    "Приложение показывает весь экран целиком, без окна выбора источника, и не получает звук экрана: демонстрация пойдёт без звука. У зрителей своя громкость.",
  // The room shows these one-line forms beside the choice; the full hints above
  // are its tooltip.
  audioHintShort: "Включи до запуска экрана и разреши звук при выборе источника.",
  audioHintEmbeddedShort: "Приложение показывает весь экран целиком, без звука.",
} as const;

export interface ScreenState {
  sharing: boolean;
  busy: boolean;
  /** The captured share while it is the current one. */
  stream: MediaStream | null;
  settings: ScreenSettings;
  sendAudio: boolean;
}

/** The screen's part of the room session. */
export interface ScreenSessionPart {
  getState(): { mediaMode: MediaMode; joined: boolean };
  sendTrack(kind: MediaKind, track: MediaStreamTrack | null): Promise<void>;
  setMediaQuality(kind: "camera" | "screen", limits: SenderLimits): Promise<void>;
  refreshMediaLayers(kind: "camera" | "screen"): Promise<void>;
  setError(text: string): void;
  /** Sends "peer:state" with `sharing`, `screenAudio` and the microphone's `muted`; marks the own card. */
  announceScreen(sharing: boolean, screenAudio: boolean): void;
  hasMediaServerSession(): boolean;
  isPeer(participantId: string): boolean;
  addTeardownStep(step: () => void): () => void;
}

/** The screen's part of the mesh. */
export interface ScreenMeshPart {
  applyLimits(kind: "camera" | "screen"): Promise<void>;
  has(participantId: string): boolean;
  /** Hands one connection's sender of `kind` its track again, then renegotiates that connection. */
  resendTrack(participantId: string, kind: MediaKind, track: MediaStreamTrack): Promise<void>;
}

/** The camera as the screen sees it: a running camera gets its limits again once a share starts. */
export interface ScreenCameraPart {
  isOn(): boolean;
  applyLimits(): Promise<void>;
}

export interface ScreenOptions {
  session: ScreenSessionPart;
  socket: SignalSocket;
  mesh: ScreenMeshPart;
  camera: ScreenCameraPart;
  storage?: DeviceStorage;
  media?: () => MediaDevices | undefined;
  secure?: () => boolean;
  userAgent?: () => string;
}

const isLive = (track: MediaStreamTrack) => track.readyState === "live";

/** What a refused capture tells the user, by the error's name and message. */
export function captureErrorText(error: unknown): string {
  const name = errorName(error);
  const message = errorMessage(error) || (isRecord(error) && typeof error["message"] === "string" ? error["message"] : "");
  if (name === "NotSupportedError" || /not supported/i.test(message)) return SCREEN_TEXTS.notSupported;
  if (name === "NotAllowedError") return SCREEN_TEXTS.notAllowed;
  if (name === "InvalidStateError") return SCREEN_TEXTS.invalidState;
  return SCREEN_TEXTS.captureFailedPrefix + (name ? `${name}: ` : "") + message;
}

export function createScreenShare(options: ScreenOptions) {
  const { session, socket, mesh, camera } = options;
  const storage = options.storage ?? deviceStorage;
  const media = options.media ?? (() => (typeof navigator === "undefined" ? undefined : navigator.mediaDevices));
  const secure = options.secure ?? (() => typeof window !== "undefined" && window.isSecureContext);
  const userAgent = options.userAgent ?? (() => (typeof navigator === "undefined" ? "" : navigator.userAgent));

  function readSettings(): ScreenSettings {
    return { resolution: readScreenResolution(storage), frameRate: readScreenFps(storage), bitrate: readScreenBitrate(storage) };
  }

  const store = createStore<ScreenState>({
    sharing: false,
    busy: false,
    stream: null,
    settings: readSettings(),
    sendAudio: readOptInFlag(STORAGE_KEYS.sendScreenAudio, storage),
  });
  const generation = createGeneration();

  const { set, getState: state } = store;

  function writeSettings(settings: ScreenSettings): void {
    storage.setItem(STORAGE_KEYS.screenResolution, settings.resolution);
    storage.setItem(STORAGE_KEYS.screenFps, settings.frameRate);
    storage.setItem(STORAGE_KEYS.screenBitrate, settings.bitrate);
  }

  /** Why this page cannot share a screen, or null when it can. */
  function availability(): string | null {
    if (!secure()) return SCREEN_TEXTS.needsHttps;
    if (typeof media()?.getDisplayMedia !== "function") return SCREEN_TEXTS.unsupportedBrowser;
    return null;
  }

  /** The embedded view of the desktop program: whole screen, no picker, no sound. */
  function embedded(): boolean {
    return /\bQtWebEngine\//.test(userAgent());
  }

  function inRoom(): boolean {
    return session.getState().joined;
  }

  const limits = (): SenderLimits => screenLimits(state().settings);

  function screenAudioLive(stream: MediaStream | null = state().stream): boolean {
    return stream?.getAudioTracks().some((track) => track.enabled && isLive(track)) ?? false;
  }

  function announce(sharing: boolean): void {
    session.announceScreen(sharing, sharing && screenAudioLive());
  }

  /** The share's picture with the chosen size and rate; the media server's layers follow it. */
  async function applyConstraints(track: MediaStreamTrack): Promise<void> {
    await track.applyConstraints(screenConstraints(state().settings));
    if (session.getState().mediaMode === "sfu") await session.refreshMediaLayers("screen");
  }

  /** Stores a change of the settings; returns them. */
  function keepSettings(patch: Partial<ScreenSettings>): ScreenSettings {
    const settings = { ...state().settings, ...patch };
    writeSettings(settings);
    set({ settings });
    return settings;
  }

  /** A viewer's fresh picture: the running share's track once more, to the viewer alone on the mesh. */
  async function resendTo(from: string, mediaMode: MediaMode): Promise<void> {
    const track = state().stream?.getVideoTracks()[0];
    if (!track || !isLive(track)) throw new Error(SCREEN_TEXTS.stopped);
    if (mediaMode === "sfu") return session.sendTrack("screen", track);
    if (!mesh.has(from)) throw new Error(SCREEN_TEXTS.connectionClosed);
    await mesh.resendTrack(from, "screen", track);
  }

  const outgoing = createOutgoingVideo({ kind: "screen", session, socket, mesh, limits, resend: resendTo, sending: () => state().sharing,
    keepBitrate: (value) => void keepSettings({ bitrate: clampScreenBitrate(value) }), bitrateFailed: SCREEN_TEXTS.bitrate });
  const { applyLimits } = outgoing;

  async function start(): Promise<void> {
    if (state().busy || !inRoom()) return;
    const reason = availability();
    if (reason) return session.setError(reason);
    const mine = generation.next();
    const stale = () => !generation.isCurrent(mine) || !inRoom();
    set({ busy: true });
    let stream: MediaStream;
    try {
      stream = await media()!.getDisplayMedia({
        video: true,
        audio: state().sendAudio ? { echoCancellation: false, noiseSuppression: false, autoGainControl: false } : false,
      });
    } catch (error) {
      if (!generation.isCurrent(mine)) return;
      set({ busy: false });
      console.warn("Quillmoor: screen capture failed", errorName(error), errorMessage(error));
      session.setError(captureErrorText(error));
      return;
    }
    try {
      if (stale()) throw new Stale();
      const video = stream.getVideoTracks()[0];
      if (!video) {
        stopStream(stream);
        session.setError(SCREEN_TEXTS.noVideo);
        return;
      }
      // Kept at once, so that a source that ends from here on stops this share.
      set({ stream });
      video.addEventListener("ended", () => void stop(stream), { once: true });
      if (!isLive(video)) return await stop(stream);
      await applyConstraints(video).catch(() => undefined);
      if (stale()) throw new Stale();
      if (!state().sendAudio) {
        for (const track of stream.getAudioTracks()) {
          track.stop();
          stream.removeTrack(track);
        }
      }
      await share(mine, stream, video);
    } catch (error) {
      if (error instanceof Stale || stale()) {
        stopStream(stream);
        return;
      }
      throw error;
    } finally {
      if (generation.isCurrent(mine)) set({ busy: false });
    }
  }

  /** Sends the kept capture and turns the share on; undoes the sending when it fails. */
  async function share(mine: number, stream: MediaStream, video: MediaStreamTrack): Promise<void> {
    const stale = () => !generation.isCurrent(mine) || !inRoom();
    try {
      await session.sendTrack("screen", video);
      if (stale()) throw new Stale();
      const sound = stream.getAudioTracks().find(isLive);
      if (sound) {
        sound.addEventListener(
          "ended",
          () => {
            if (state().stream !== stream) return;
            announce(state().sharing);
            session.sendTrack("screenAudio", null).catch(() => undefined);
          },
          { once: true },
        );
        await session.sendTrack("screenAudio", sound);
        if (stale()) throw new Stale();
      }
      set({ sharing: true });
      announce(true);
    } catch (error) {
      if (error instanceof Stale || stale()) throw new Stale();
      let cleared = true;
      await Promise.all([session.sendTrack("screen", null), session.sendTrack("screenAudio", null)]).catch(() => {
        cleared = false;
      });
      if (stale()) throw new Stale();
      stopStream(stream);
      set({ stream: null, sharing: false });
      announce(false);
      session.setError(
        error instanceof Error
          ? SCREEN_TEXTS.sendFailedPrefix + error.message + (cleared ? "" : SCREEN_TEXTS.clearFailed)
          : SCREEN_TEXTS.startFailed,
      );
      return;
    }
    try {
      await applyConstraints(video);
      if (stale()) throw new Stale();
      await applyLimits();
    } catch (error) {
      if (error instanceof Stale || stale()) throw new Stale();
      const message = errorMessage(error);
      session.setError(message ? SCREEN_TEXTS.startedQualityPrefix + message : SCREEN_TEXTS.startedQuality);
    }
    if (stale()) throw new Stale();
    await outgoing.reapplyOtherLimits(camera.isOn() ? camera : null, SCREEN_TEXTS.cameraQualityPrefix, SCREEN_TEXTS.cameraQuality, () => {
      if (stale()) throw new Stale();
    });
  }

  /** Ends the share of `stream` when it is the current one (the button, or the source ended). */
  async function stop(stream: MediaStream | null = state().stream): Promise<void> {
    if (!stream || stream !== state().stream) return;
    const mine = generation.next();
    // Forgotten first: the end handlers of its tracks then find it no longer current.
    set({ busy: true, stream: null, sharing: false });
    stopStream(stream);
    announce(false);
    await Promise.all([
      session.sendTrack("screen", null).catch(() => undefined),
      session.sendTrack("screenAudio", null).catch(() => undefined),
    ]);
    if (generation.isCurrent(mine)) set({ busy: false });
  }

  async function changeSettings(patch: Partial<Omit<ScreenSettings, "bitrate">>): Promise<void> {
    keepSettings(patch);
    const video = state().sharing ? state().stream?.getVideoTracks()[0] : undefined;
    if (!video) return;
    try {
      await applyConstraints(video);
      // The frame rate is also the sender's frame-rate limit.
      if (patch.frameRate !== undefined) await applyLimits();
    } catch {
      session.setError(SCREEN_TEXTS.quality);
    }
  }

  function setSendAudio(sendAudio: boolean): void {
    if (state().sharing || state().busy) return;
    storage.setItem(STORAGE_KEYS.sendScreenAudio, String(sendAudio));
    set({ sendAudio });
  }

  /** Leaving the room: the share goes with it, without a word to the room it left. */
  function teardown(): void {
    generation.bump();
    const stream = state().stream;
    set({ stream: null, sharing: false, busy: false });
    stopStream(stream);
  }

  return {
    getState: store.getState,
    subscribe: store.subscribe,
    /** Registers the viewer requests and the teardown step; returns the undo. */
    start(): () => void {
      const stop = outgoing.start(teardown);
      // Read again: safe mode may have reset the stored values after this module loaded.
      // Stored only when changed: the room screen's mount writes nothing of the share's.
      set({ settings: readSettings(), sendAudio: readOptInFlag(STORAGE_KEYS.sendScreenAudio, storage) });
      return stop;
    },
    availability,
    embedded,
    limits,
    /** The sender limits while a share is being sent, else null. */
    activeLimits: (): SenderLimits | null => (state().stream ? limits() : null),
    applyLimits,
    toggle: (): Promise<void> => (state().busy ? Promise.resolve() : state().sharing ? stop() : start()),
    stop: () => stop(),
    changeSettings,
    changeBitrate: outgoing.changeBitrate,
    setSendAudio,
  };
}

export type ScreenShare = ReturnType<typeof createScreenShare>;
