// The own camera while in a room: its settings, turning it on and off, a
// restart (new device, or a viewer asking for a fresh picture), the mirror
// switch, the camera check, and the answer to a viewer's "media:refresh".
// Every outgoing camera track leaves through the session's send-track function.

import {
  clampCameraBitrate,
  deviceStorage,
  readCameraBitrate,
  readCameraDevice,
  readCameraFps,
  readCameraResolution,
  readOptInFlag,
  STORAGE_KEYS,
  type DeviceStorage,
} from "../../platform/deviceStorage";
import { cameraConstraints, frameRateLimit, snapshot, type CameraSnapshot } from "./cameraOptions";
import { createMirrorPipeline, type MirrorPipeline } from "./mirrorPipeline";
import type { MediaKind, MediaMode, SenderLimits } from "../types";
import { ACK_LIMITS, request, type SignalSocket } from "../../signalling/signalling";
import { parseStatusAck } from "../../signalling/signallingPayloads";
import { errorMessage, errorName } from "../../base/errors";
import { stopStream } from "../../base/streams";
import { createGeneration, Stale } from "../../base/generation";
import { createStore } from "../../ui/store";
import { createOutgoingVideo, OUTGOING_VIDEO_TEXTS } from "./outgoingVideo";

export const CAMERA_TEXTS = {
  needsHttps: "Для камеры открой Quillmoor по HTTPS.",
  noTrack: "Браузер не вернул видеотрек камеры.",
  denied: "Разреши доступ к камере в настройках браузера.",
  failedPrefix: "Не удалось включить камеру: ",
  failed: "Не удалось включить камеру. Проверь устройство и его доступность.",
  limitsPrefix: "Камера включена, но не удалось применить битрейт: ",
  limits: "Камера включена, но не удалось применить битрейт.",
  restartLimitsPrefix: "Камера обновлена, но не удалось применить битрейт: ",
  restartLimits: "Камера обновлена, но не удалось применить битрейт.",
  screenLimitsPrefix: "Камера включена, но не удалось обновить качество экрана: ",
  screenLimits: "Камера включена, но не удалось обновить качество экрана.",
  restartScreenLimitsPrefix: "Камера обновлена, но не удалось обновить качество экрана: ",
  restartScreenLimits: "Камера обновлена, но не удалось обновить качество экрана.",
  off: "Камера сейчас выключена у отправителя.",
  busy: "Камера уже переключается. Подожди завершения операции.",
  switchPrefix: "Не удалось переключить камеру: ",
  switch: "Не удалось переключить камеру.",
  settings: "Не удалось применить настройки камеры. Проверь выбранное устройство, FPS и битрейт.",
  bitrate: "Не удалось изменить битрейт камеры. Попробуй 1,5–4 Мбит/с.",
  unpublish: "Не удалось остановить публикацию камеры.",
  mirrorLimits: "Отражение переключено, но не удалось применить битрейт камеры.",
  mirrorPrefix: "Не удалось отразить отправляемую камеру: ",
  mirror: "Не удалось отразить отправляемую камеру.",
  checkNeedsHttps: "Проверка камеры требует HTTPS и поддержки камеры браузером.",
  checkAsking: "Запрашиваю доступ к камере…",
  checkNoTrack: "Браузер не вернул видеопоток с камеры.",
  checkDenied: "Доступ к камере запрещён. Разреши его в Chrome и попробуй снова.",
  checkFailedPrefix: "Проверка камеры не прошла: ",
  checkFailed: "Проверка камеры не прошла.",
  peerGone: OUTGOING_VIDEO_TEXTS.peerGone,
  refreshFailed: OUTGOING_VIDEO_TEXTS.refreshFailed,
  noAnswer: "Участник не ответил. Проверь подключение и попробуй снова.",
} as const;

export interface CameraSettings {
  device: string;
  resolution: string;
  frameRate: string;
  bitrate: string;
}

export interface CameraDevice {
  deviceId: string;
  label: string;
}

export interface CameraState {
  on: boolean;
  busy: boolean;
  /** The camera as captured, and the stream actually sent (mirrored or the same). */
  stream: MediaStream | null;
  sent: MediaStream | null;
  mirror: boolean;
  settings: CameraSettings;
  devices: CameraDevice[];
  snapshot: CameraSnapshot | null;
  check: { open: boolean; stream: MediaStream | null; status: string };
}

/** The camera's part of the mesh: what it sends, and its limits. */
export interface CameraMeshPart {
  applyLimits(kind: "camera" | "screen"): Promise<void>;
  renegotiate(participantId: string): void;
  has(participantId: string): boolean;
}

/** The camera's part of the room session: the stay, the way out for tracks, the status line. */
export interface CameraSessionPart {
  getState(): { mediaMode: MediaMode; joined: boolean };
  sendTrack(kind: MediaKind, track: MediaStreamTrack | null): Promise<void>;
  setMediaQuality(kind: "camera" | "screen", limits: SenderLimits): Promise<void>;
  refreshMediaLayers(kind: "camera" | "screen"): Promise<void>;
  setError(text: string): void;
  announceCamera(camera: boolean): void;
  hasMediaServerSession(): boolean;
  isPeer(participantId: string): boolean;
  addTeardownStep(step: () => void): () => void;
}

/** The screen share as the camera sees it: a running share gets its limits again with every camera change. */
export interface CameraScreenPart {
  isSharing(): boolean;
  applyLimits(): Promise<void>;
}

export interface CameraOptions {
  session: CameraSessionPart;
  socket: SignalSocket;
  mesh: CameraMeshPart;
  /** Read at every use: the screen share is made after the camera. */
  screen?: () => CameraScreenPart | null;
  storage?: DeviceStorage;
  media?: () => MediaDevices | undefined;
  secure?: () => boolean;
}

export function createCamera(options: CameraOptions) {
  const { session, socket, mesh } = options;
  const storage = options.storage ?? deviceStorage;

  function readSettings(): CameraSettings {
    return {
      device: readCameraDevice(storage),
      resolution: readCameraResolution(storage),
      frameRate: readCameraFps(storage),
      bitrate: readCameraBitrate(storage),
    };
  }
  const media = options.media ?? (() => (typeof navigator === "undefined" ? undefined : navigator.mediaDevices));
  const secure = options.secure ?? (() => typeof window !== "undefined" && window.isSecureContext);

  const store = createStore<CameraState>({
    on: false,
    busy: false,
    stream: null,
    sent: null,
    mirror: readOptInFlag(STORAGE_KEYS.mirrorCamera, storage),
    settings: readSettings(),
    devices: [],
    snapshot: null,
    check: { open: false, stream: null, status: "" },
  });
  const generation = createGeneration();
  const checkGeneration = createGeneration();
  let pipeline: MirrorPipeline | null = null;

  const { set, getState: state } = store;

  function available(): boolean {
    return secure() && typeof media()?.getUserMedia === "function";
  }

  function constraints(): MediaTrackConstraints {
    const { resolution, frameRate, device } = state().settings;
    return cameraConstraints(resolution, frameRate, device);
  }

  function writeSettings(settings: CameraSettings): void {
    storage.setItem(STORAGE_KEYS.cameraDevice, settings.device);
    storage.setItem(STORAGE_KEYS.cameraResolution, settings.resolution);
    storage.setItem(STORAGE_KEYS.cameraFps, settings.frameRate);
    storage.setItem(STORAGE_KEYS.cameraBitrate, settings.bitrate);
  }

  /** Camera limits for every send: bit/s and an optional frame rate. */
  function limits(): SenderLimits {
    return { maxBitrate: Number(state().settings.bitrate) * 1000, maxFramerate: frameRateLimit(state().settings.frameRate) };
  }

  /** Stores a change of the settings; returns them. */
  function keepSettings(patch: Partial<CameraSettings>): CameraSettings {
    const settings = { ...state().settings, ...patch };
    writeSettings(settings);
    set({ settings });
    return settings;
  }

  /** A viewer's fresh picture: a new capture, and on the mesh a new offer to the viewer. */
  async function resendTo(from: string, mediaMode: MediaMode): Promise<void> {
    await restart();
    if (mediaMode === "mesh") mesh.renegotiate(from);
  }

  const outgoing = createOutgoingVideo({ kind: "camera", session, socket, mesh, limits, resend: resendTo, sending: () => state().on,
    keepBitrate: (value) => void keepSettings({ bitrate: clampCameraBitrate(value) }), bitrateFailed: CAMERA_TEXTS.bitrate });
  const { applyLimits } = outgoing;

  /** A running share gets its limits again; a failure is reported with `prefix` or `plain`. */
  function reapplyScreenLimits(prefix: string, plain: string): Promise<void> {
    const screen = options.screen?.() ?? null;
    return outgoing.reapplyOtherLimits(screen?.isSharing() ? screen : null, prefix, plain);
  }

  async function refreshDevices(): Promise<void> {
    try {
      const devices = (await media()?.enumerateDevices()) ?? [];
      const cameras = devices
        .filter((device) => device.kind === "videoinput")
        .map((device) => ({ deviceId: device.deviceId, label: device.label }));
      const ids = cameras.map((device) => device.deviceId);
      const device = state().settings.device !== "" && !ids.includes(state().settings.device) ? "" : state().settings.device;
      if (device !== state().settings.device) keepSettings({ device });
      set({ devices: cameras });
    } catch {
      // The list stays as it was.
    }
  }

  function inRoom(): boolean {
    return session.getState().joined;
  }

  async function open(): Promise<{ stream: MediaStream; track: MediaStreamTrack }> {
    const stream = await media()!.getUserMedia({ video: constraints(), audio: false });
    const track = stream.getVideoTracks()[0];
    if (!track) {
      stopStream(stream);
      throw new Error(CAMERA_TEXTS.noTrack);
    }
    return { stream, track };
  }

  function watchEnd(stream: MediaStream): void {
    for (const track of stream.getVideoTracks()) {
      track.addEventListener("ended", () => onEnded(stream), { once: true });
    }
  }

  /** Throws `Stale` once another camera operation has begun after `mine`. */
  const ensureCurrent = (mine: number) => generation.ensureCurrent(mine);

  /** What a capture in progress has made so far, for its caller to keep or undo. */
  interface CaptureParts {
    stream: MediaStream | null;
    made: MirrorPipeline | null;
  }

  /**
   * Opens the camera with the current settings, takes its snapshot, refreshes
   * the device list and builds the pipeline to send. Parts are recorded in
   * `parts` as they appear, so that a failure or `Stale` leaves them to undo.
   */
  async function capture(mine: number, parts: CaptureParts): Promise<{ stream: MediaStream; made: MirrorPipeline }> {
    const { stream, track } = await open();
    parts.stream = stream;
    ensureCurrent(mine);
    await track.applyConstraints(constraints());
    ensureCurrent(mine);
    set({ snapshot: snapshot(track) });
    await refreshDevices();
    ensureCurrent(mine);
    const made = await createMirrorPipeline(stream, state().mirror);
    parts.made = made;
    ensureCurrent(mine);
    return { stream, made };
  }

  async function turnOn(): Promise<void> {
    if (state().busy || !inRoom()) return;
    if (!available()) return session.setError(CAMERA_TEXTS.needsHttps);
    const mine = generation.next();
    set({ busy: true });
    const parts: CaptureParts = { stream: null, made: null };
    try {
      const { stream, made } = await capture(mine, parts);
      pipeline = made;
      set({ stream, sent: made.stream });
      watchEnd(stream);
      await session.sendTrack("camera", made.stream.getVideoTracks()[0] ?? null);
      ensureCurrent(mine);
      try {
        await applyLimits();
      } catch (error) {
        const message = errorMessage(error);
        session.setError(message ? CAMERA_TEXTS.limitsPrefix + message : CAMERA_TEXTS.limits);
      }
      ensureCurrent(mine);
      await reapplyScreenLimits(CAMERA_TEXTS.screenLimitsPrefix, CAMERA_TEXTS.screenLimits);
      ensureCurrent(mine);
      set({ on: true });
      session.announceCamera(true);
    } catch (error) {
      const { stream, made } = parts;
      if (error instanceof Stale || !generation.isCurrent(mine)) {
        if (pipeline !== made) made?.dispose();
        if (state().stream !== stream) stopStream(stream);
        return;
      }
      made?.dispose();
      stopStream(stream);
      pipeline = null;
      set({ on: false, stream: null, sent: null });
      session.announceCamera(false);
      const message = errorMessage(error);
      session.setError(
        errorName(error) === "NotAllowedError" ? CAMERA_TEXTS.denied : message ? CAMERA_TEXTS.failedPrefix + message : CAMERA_TEXTS.failed,
      );
    } finally {
      if (generation.isCurrent(mine)) set({ busy: false });
    }
  }

  function release(): void {
    pipeline?.dispose();
    pipeline = null;
    const stream = state().stream;
    // Forget the stream first: its end handler then finds it no longer current.
    set({ stream: null, sent: null });
    stopStream(stream);
  }

  async function turnOff(): Promise<void> {
    if (!state().on || state().busy) return;
    const mine = generation.next();
    release();
    set({ on: false, busy: true });
    session.announceCamera(false);
    await session.sendTrack("camera", null).catch(() => undefined);
    if (generation.isCurrent(mine)) set({ busy: false });
  }

  function onEnded(stream: MediaStream): void {
    if (stream !== state().stream) return;
    pipeline?.dispose();
    pipeline = null;
    generation.bump();
    set({ stream: null, sent: null, busy: false, on: false });
    session.announceCamera(false);
    session.sendTrack("camera", null).catch(() => session.setError(CAMERA_TEXTS.unpublish));
  }

  /** A new capture replaces the running one; the old one stays until the new track is sent. */
  async function restart(): Promise<void> {
    if (!state().on) throw new Error(CAMERA_TEXTS.off);
    if (state().busy) throw new Error(CAMERA_TEXTS.busy);
    const mine = generation.next();
    set({ busy: true });
    const oldStream = state().stream;
    const oldPipeline = pipeline;
    const parts: CaptureParts = { stream: null, made: null };
    try {
      const { stream, made } = await capture(mine, parts);
      await session.sendTrack("camera", made.stream.getVideoTracks()[0] ?? null);
      ensureCurrent(mine);
      pipeline = made;
      set({ stream, sent: made.stream });
      watchEnd(stream);
      // The new track is being sent: the old capture has served its turn.
      oldPipeline?.dispose();
      stopStream(oldStream);
      try {
        await applyLimits();
      } catch (error) {
        const message = errorMessage(error);
        session.setError(message ? CAMERA_TEXTS.restartLimitsPrefix + message : CAMERA_TEXTS.restartLimits);
      }
      ensureCurrent(mine);
      await reapplyScreenLimits(CAMERA_TEXTS.restartScreenLimitsPrefix, CAMERA_TEXTS.restartScreenLimits);
      ensureCurrent(mine);
      set({ on: true });
      session.announceCamera(true);
    } catch (error) {
      const { stream, made } = parts;
      if (!(error instanceof Stale) && generation.isCurrent(mine)) {
        pipeline = oldPipeline;
        set({ stream: oldStream, sent: oldPipeline?.stream ?? oldStream });
        const track = (oldPipeline?.stream ?? oldStream)?.getVideoTracks()[0] ?? null;
        await session.sendTrack("camera", track).catch(() => undefined);
      }
      if (pipeline !== made) made?.dispose();
      if (state().stream !== stream) stopStream(stream);
      throw error;
    } finally {
      if (generation.isCurrent(mine)) set({ busy: false });
    }
  }

  async function switchMirror(): Promise<void> {
    if (state().busy) return;
    const { mirror, on, stream: camera } = state();
    const next = !mirror;
    if (!on || !camera) {
      storage.setItem(STORAGE_KEYS.mirrorCamera, String(next));
      return set({ mirror: next });
    }
    const mine = generation.next();
    set({ busy: true });
    const old = pipeline;
    let made: MirrorPipeline | null = null;
    try {
      made = await createMirrorPipeline(camera, next);
      if (!generation.isCurrent(mine)) return made.dispose();
      await session.sendTrack("camera", made.stream.getVideoTracks()[0] ?? null);
      if (!generation.isCurrent(mine)) return made.dispose();
      storage.setItem(STORAGE_KEYS.mirrorCamera, String(next));
      pipeline = made;
      set({ mirror: next, sent: made.stream });
      old?.dispose();
      await applyLimits().catch(() => session.setError(CAMERA_TEXTS.mirrorLimits));
    } catch (error) {
      if (!generation.isCurrent(mine)) return made?.dispose();
      const back = (old?.stream ?? camera).getVideoTracks()[0] ?? null;
      await session.sendTrack("camera", back).catch(() => undefined);
      const message = errorMessage(error);
      session.setError(message ? CAMERA_TEXTS.mirrorPrefix + message : CAMERA_TEXTS.mirror);
      made?.dispose();
    } finally {
      if (generation.isCurrent(mine)) set({ busy: false });
    }
  }

  async function changeSettings(patch: Partial<Omit<CameraSettings, "bitrate">>): Promise<void> {
    const settings = keepSettings(patch);
    const { on, stream } = state();
    if (!on || !stream) return;
    const track = stream.getVideoTracks()[0];
    const liveDevice = track?.getSettings().deviceId ?? "";
    if (settings.device !== "" && settings.device !== liveDevice) {
      try {
        await restart();
      } catch (error) {
        // Left the room or lost the camera meanwhile: that path has said what happened.
        if (error instanceof Stale) return;
        const message = errorMessage(error);
        session.setError(message ? CAMERA_TEXTS.switchPrefix + message : CAMERA_TEXTS.switch);
      }
      return;
    }
    try {
      if (track) {
        await track.applyConstraints(constraints());
        set({ snapshot: snapshot(track) });
      }
      // The media server's layers follow the new picture size; direct
      // connections get their limits again.
      if (session.getState().mediaMode === "sfu") await session.refreshMediaLayers("camera");
      else await applyLimits();
    } catch {
      session.setError(CAMERA_TEXTS.settings);
    }
  }

  async function openCheck(): Promise<void> {
    if (!inRoom()) return;
    if (!available()) return set({ check: { open: true, stream: null, status: CAMERA_TEXTS.checkNeedsHttps } });
    closeCheck();
    const mine = checkGeneration.next();
    set({ check: { open: true, stream: null, status: CAMERA_TEXTS.checkAsking } });
    let stream: MediaStream | null = null;
    try {
      stream = await media()!.getUserMedia({ video: constraints(), audio: false });
      await refreshDevices();
      if (!checkGeneration.isCurrent(mine)) return stopStream(stream);
      const track = stream.getVideoTracks()[0];
      if (!track) throw new Error(CAMERA_TEXTS.checkNoTrack);
      await track.applyConstraints(constraints());
      if (!checkGeneration.isCurrent(mine)) return stopStream(stream);
      const taken = snapshot(track);
      const { width, height, frameRate } = taken.current;
      const show = (value: number | null) => (value === null ? "?" : String(Math.round(value * 100) / 100));
      set({
        snapshot: taken,
        check: {
          open: true,
          stream,
          status: `Камера доступна: ${show(width)}×${show(height)}, ${show(frameRate)} FPS. Проверь изображение в окне.`,
        },
      });
    } catch (error) {
      stopStream(stream);
      if (!checkGeneration.isCurrent(mine)) return;
      const message = errorMessage(error);
      const status =
        errorName(error) === "NotAllowedError"
          ? CAMERA_TEXTS.checkDenied
          : message
            ? CAMERA_TEXTS.checkFailedPrefix + message
            : CAMERA_TEXTS.checkFailed;
      set({ check: { open: true, stream: null, status } });
    }
  }

  function closeCheck(): void {
    checkGeneration.bump();
    stopStream(state().check.stream);
    if (state().check.open || state().check.stream) set({ check: { open: false, stream: null, status: "" } });
  }

  function teardown(): void {
    generation.bump();
    release();
    closeCheck();
    set({ on: false, busy: false });
  }

  return {
    getState: store.getState,
    subscribe: store.subscribe,
    /** Registers the viewer requests and the teardown step; returns the undo. */
    start(): () => void {
      const stop = outgoing.start(teardown);
      // Read again: safe mode may have reset the stored values after this module loaded.
      const settings = readSettings();
      writeSettings(settings);
      const mirror = readOptInFlag(STORAGE_KEYS.mirrorCamera, storage);
      storage.setItem(STORAGE_KEYS.mirrorCamera, String(mirror));
      set({ settings, mirror });
      return stop;
    },
    limits,
    /** The camera limits along the current media path. */
    applyLimits,
    toggle: () => (state().on ? turnOff() : turnOn()),
    restart,
    switchMirror,
    changeSettings,
    changeBitrate: outgoing.changeBitrate,
    openCheck,
    closeCheck,
    refreshDevices,
  };
}

export type Camera = ReturnType<typeof createCamera>;

/** Asks a participant to send its video anew. */
export async function requestFreshVideo(socket: SignalSocket, participantId: string, kind: "camera" | "screen"): Promise<void> {
  const answer = parseStatusAck(await request(socket, "media:refresh-request", { to: participantId, kind }, ACK_LIMITS.refreshRequest));
  if (!answer) throw new Error(CAMERA_TEXTS.noAnswer);
  if (!answer.ok) throw new Error(answer.error || CAMERA_TEXTS.refreshFailed);
}
