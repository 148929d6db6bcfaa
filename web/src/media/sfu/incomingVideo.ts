// Incoming video quality on the media server path: for every received video a
// resolution ceiling that combines the user's preset, the browser's data-saver
// hint and an adaptive rule driven by receiver statistics; the media server is
// asked for at most that size. Also the small statistics label over each such
// video. Videos of the peer-to-peer mesh are never registered here.

import {
  deviceStorage,
  INCOMING_VIDEO_PRESETS,
  isDeviceStorageEvent,
  readIncomingVideo,
  STORAGE_KEYS,
  type DeviceStorage,
  type IncomingVideoPreset,
} from "../../platform/deviceStorage";
import type { IncomingVideoView, VideoStatisticsLabel } from "../types";
import { createStore } from "../../ui/store";

export const PRESET_LABELS: Record<IncomingVideoPreset, string> = {
  auto: "Авто",
  economy: "Экономия — до 360p",
  balanced: "До 720p",
  full: "До исходного качества",
};

export const QUALITY_TEXTS = {
  paused: "Видео вне экрана — пауза",
  choosing: "Подбираем качество…",
  noStatistics: "Статистика входящего видео",
  disclaimer: " Это статистика этого видео, не скорость интернет-тарифа.",
} as const;

/** Short side of the full picture: no limit in practice. */
export const FULL_SIDE = 4320;
export const SAMPLE_INTERVAL_MS = 2_000;
export const CLIMB_BACK_MS = 40_000;

/** What this module needs of the SDK's remote video track. */
export interface IncomingTrack {
  readonly isMuted: boolean;
  attach(element: HTMLMediaElement): HTMLMediaElement;
  detach(element: HTMLMediaElement): HTMLMediaElement;
  getReceiverStats(): Promise<VideoStatistics | undefined>;
}

/** What this module needs of the SDK's remote track publication. */
export interface IncomingPublication {
  readonly isEnabled: boolean;
  readonly source: string;
  readonly dimensions?: { width: number; height: number } | undefined;
  setVideoDimensions(dimensions: { width: number; height: number }): void;
}

/** The receiver statistics of one video, as the SDK reports them. */
export interface VideoStatistics {
  timestamp: number;
  streamId?: string | undefined;
  packetsReceived?: number | undefined;
  packetsLost?: number | undefined;
  bytesReceived?: number | undefined;
  jitter?: number | undefined;
  framesDecoded: number;
  framesDropped: number;
  frameWidth?: number | undefined;
  frameHeight?: number | undefined;
}

export interface IncomingEntry {
  track: IncomingTrack;
  publication: IncomingPublication;
  ceiling: number;
  poor: number;
  healthy: number;
  changedAt: number;
}

export interface IncomingVideoOptions {
  storage?: DeviceStorage;
  /** The page's window: storage events and the network information. */
  win?: Pick<Window, "addEventListener" | "removeEventListener"> | null;
  connection?: () => NetworkInformationLike | null | undefined;
  now?: () => number;
  setInterval?: (run: () => void, ms: number) => unknown;
  clearInterval?: (handle: unknown) => void;
}

export interface NetworkInformationLike {
  readonly saveData?: boolean;
  addEventListener?(type: "change", listener: () => void): void;
  removeEventListener?(type: "change", listener: () => void): void;
}

function browserConnection(): NetworkInformationLike | null {
  if (typeof navigator === "undefined") return null;
  return (navigator as Navigator & { connection?: NetworkInformationLike }).connection ?? null;
}

/** A finite number, else null. */
function num(value: number | undefined): number | null {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

export function toPreset(value: unknown): IncomingVideoPreset {
  return INCOMING_VIDEO_PRESETS.find((preset) => preset === value) ?? "auto";
}

export function createIncomingVideo(options: IncomingVideoOptions = {}) {
  const storage = options.storage ?? deviceStorage;
  const win = options.win === undefined ? (typeof window === "undefined" ? null : window) : options.win;
  const connection = options.connection ?? browserConnection;
  const now = options.now ?? (() => performance.now());
  const startTimer = options.setInterval ?? ((run: () => void, ms: number) => setInterval(run, ms));
  const stopTimer = options.clearInterval ?? ((handle: unknown) => clearInterval(handle as ReturnType<typeof setInterval>));

  let preset: IncomingVideoPreset = readIncomingVideo(storage);
  const snapshot = createStore({ preset });
  const registry = new WeakMap<MediaStream, IncomingEntry>();
  const live = new Set<IncomingEntry>();

  function notify(): void {
    snapshot.replace({ preset });
  }

  function saveData(): boolean {
    try {
      return connection()?.saveData === true;
    } catch {
      return false;
    }
  }

  function presetCap(): number {
    if (preset === "economy" || (preset === "auto" && saveData())) return 360;
    if (preset === "balanced") return 720;
    return FULL_SIDE;
  }

  function apply(entry: IncomingEntry): void {
    const target = Math.min(presetCap(), entry.ceiling);
    const announced = entry.publication.dimensions;
    const ratio = announced && announced.width > 0 && announced.height > 0 ? announced.width / announced.height : 16 / 9;
    const dimensions =
      ratio >= 1 ? { width: Math.round(target * ratio), height: target } : { width: target, height: Math.round(target / ratio) };
    try {
      entry.publication.setVideoDimensions(dimensions);
    } catch (error) {
      console.warn("Quillmoor: incoming video size", error);
    }
  }

  function applyAll(): void {
    for (const entry of live) apply(entry);
  }

  function paused(entry: IncomingEntry): boolean {
    return !entry.publication.isEnabled || entry.track.isMuted;
  }

  /** The adaptive rule: one sample of receiver statistics against the previous one. */
  function sample(stream: MediaStream, current: VideoStatistics, previous: VideoStatistics | null): void {
    const entry = registry.get(stream);
    if (!entry || !previous || previous.streamId !== current.streamId) return;
    const reset = () => {
      entry.poor = 0;
      entry.healthy = 0;
    };
    const elapsed = current.timestamp - previous.timestamp;
    if (!(elapsed >= 500 && elapsed <= 10_000) || paused(entry)) return reset();
    const received = (current.packetsReceived ?? 0) - (previous.packetsReceived ?? 0);
    const lost = Math.max(0, (current.packetsLost ?? 0) - (previous.packetsLost ?? 0));
    const decoded = current.framesDecoded - previous.framesDecoded;
    const dropped = current.framesDropped - previous.framesDropped;
    if (received < 0 || decoded < 0 || dropped < 0) return reset();

    const total = received + lost;
    const loss = total === 0 ? 0 : lost / total;
    const heavyDropping = dropped > 3 && dropped / Math.max(1, decoded + dropped) > 0.2;
    const stalled = received >= 20 && decoded === 0;
    const poor = (total >= 20 && loss > 0.08) || heavyDropping || stalled;
    const healthy = total >= 10 && decoded > 0 && loss < 0.02 && !heavyDropping;
    entry.poor = poor ? entry.poor + 1 : 0;
    entry.healthy = healthy ? entry.healthy + 1 : 0;

    if (entry.poor >= 2) {
      const side = Math.min(num(current.frameWidth) ?? FULL_SIDE, num(current.frameHeight) ?? FULL_SIDE, entry.ceiling);
      const floor = entry.publication.source === "screen_share" ? 360 : 180;
      const next = Math.max(floor, side > 720 ? 720 : side > 360 ? 360 : 180);
      if (next < entry.ceiling) {
        entry.ceiling = next;
        entry.changedAt = now();
        apply(entry);
      }
      reset();
      return;
    }
    if (entry.healthy >= 20 && now() - entry.changedAt >= CLIMB_BACK_MS && entry.ceiling < FULL_SIDE) {
      entry.ceiling = entry.ceiling < 360 ? 360 : entry.ceiling < 720 ? 720 : FULL_SIDE;
      entry.changedAt = now();
      entry.healthy = 0;
      apply(entry);
    }
  }

  /** The label over a registered video, from a sample and the one before it. */
  function label(stream: MediaStream, current: VideoStatistics, previous: VideoStatistics | null): VideoStatisticsLabel {
    const entry = registry.get(stream);
    const sameStream = previous !== null && previous.streamId === current.streamId;
    const seconds = sameStream ? (current.timestamp - previous.timestamp) / 1000 : 0;
    const frames = current.framesDecoded - (previous?.framesDecoded ?? 0);
    const bytes = (current.bytesReceived ?? 0) - (previous?.bytesReceived ?? 0);
    const lost = Math.max(0, (current.packetsLost ?? 0) - (previous?.packetsLost ?? 0));
    const received = Math.max(0, (current.packetsReceived ?? 0) - (previous?.packetsReceived ?? 0));
    const width = num(current.frameWidth);
    const height = num(current.frameHeight);

    let text: string;
    if (entry && !entry.publication.isEnabled) text = QUALITY_TEXTS.paused;
    else if (width !== null && height !== null && width > 0 && height > 0) {
      text = `${width}×${height}`;
      if (seconds > 0 && frames >= 0) text += ` · ${Math.round(frames / seconds)} FPS`;
    } else text = QUALITY_TEXTS.choosing;

    let title: string = QUALITY_TEXTS.noStatistics;
    if (seconds > 0 && bytes >= 0) {
      const megabits = ((bytes * 8) / seconds / 1e6).toFixed(2);
      const lossPercent = ((100 * lost) / Math.max(1, lost + received)).toFixed(1);
      const jitter = Math.round((current.jitter ?? 0) * 1000);
      title = `Получено: ${megabits} Мбит/с · потери ${lossPercent}% · джиттер ${jitter} мс.`;
      if (entry && entry.ceiling < FULL_SIDE) title += ` Адаптивный предел: ${entry.ceiling}p.`;
      title += QUALITY_TEXTS.disclaimer;
    }
    return { text, title };
  }

  const view: IncomingVideoView = {
    attach(stream, element) {
      const entry = registry.get(stream);
      if (entry) {
        entry.track.attach(element);
        return () => {
          entry.track.detach(element);
        };
      }
      element.srcObject = stream;
      return () => {
        if (element.srcObject === stream) element.srcObject = null;
      };
    },
    isPaused(stream) {
      const entry = registry.get(stream);
      return entry !== undefined && paused(entry);
    },
    watchStatistics(stream, report) {
      const entry = registry.get(stream);
      if (!entry) return null;
      let previous: VideoStatistics | null = null;
      let running = false;
      let stopped = false;
      const poll = async () => {
        if (running || stopped) return;
        running = true;
        try {
          const current = await entry.track.getReceiverStats();
          if (!current || stopped) return;
          sample(stream, current, previous);
          const shown = label(stream, current, previous);
          previous = current;
          report(shown);
        } catch {
          // A failed poll is skipped; the next one tries again.
        } finally {
          running = false;
        }
      };
      void poll();
      const timer = startTimer(() => void poll(), SAMPLE_INTERVAL_MS);
      return () => {
        stopped = true;
        stopTimer(timer);
      };
    },
  };

  function onStorage(event: StorageEvent): void {
    if (event.key !== null && event.key !== STORAGE_KEYS.incomingVideo) return;
    if (!isDeviceStorageEvent(event)) return;
    preset = readIncomingVideo(storage);
    applyAll();
    notify();
  }

  return {
    ...view,
    getState: snapshot.getState,
    subscribe: snapshot.subscribe,
    currentPreset: () => preset,
    setPreset(value: unknown) {
      preset = toPreset(value);
      storage.setItem(STORAGE_KEYS.incomingVideo, preset);
      applyAll();
      notify();
    },
    /** Starts managing a received media-server video; returns the release. */
    register(stream: MediaStream, track: IncomingTrack, publication: IncomingPublication): () => void {
      const entry: IncomingEntry = { track, publication, ceiling: FULL_SIDE, poor: 0, healthy: 0, changedAt: now() };
      registry.set(stream, entry);
      live.add(entry);
      apply(entry);
      return () => {
        live.delete(entry);
        if (registry.get(stream) === entry) registry.delete(stream);
      };
    },
    entryOf: (stream: MediaStream) => registry.get(stream) ?? null,
    sample,
    label,
    /** Follows other documents and the network information; returns the undo. */
    connect(): () => void {
      const network = connection();
      const onNetwork = () => applyAll();
      win?.addEventListener("storage", onStorage as EventListener);
      network?.addEventListener?.("change", onNetwork);
      return () => {
        win?.removeEventListener("storage", onStorage as EventListener);
        network?.removeEventListener?.("change", onNetwork);
      };
    },
  };
}

export type IncomingVideo = ReturnType<typeof createIncomingVideo>;

/** The one instance of the page. */
export const incomingVideo: IncomingVideo = createIncomingVideo();
