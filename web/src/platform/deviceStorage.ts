// Device storage: the client's only path to localStorage (the early theme
// script of the entry page aside). It never throws; when the real storage
// refuses, values live in memory for this page load. The key table below lists
// everything the client keeps on the device, with defaults and validation.

import { KEY_POSITIONS } from "./shellKeys";

export interface DeviceStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

/** Storage operations the wrapper needs from the real storage. */
export type StorageBackend = Pick<Storage, "getItem" | "setItem" | "removeItem">;

/**
 * Wraps the storage that `source` returns. The source is called anew for every
 * operation, so a storage that starts working later is used from then on.
 */
export function createDeviceStorage(source: () => StorageBackend | null | undefined): DeviceStorage {
  const memory = new Map<string, string | null>();
  // Keys whose last write or removal failed: their reads come from memory so
  // the device keeps seeing what it last wrote.
  const unsaved = new Set<string>();

  function backend(): StorageBackend {
    const storage = source();
    if (!storage) throw new Error("storage unavailable");
    return storage;
  }

  function remembered(key: string): string | null {
    return memory.get(key) ?? null;
  }

  return {
    getItem(key) {
      if (unsaved.has(key)) return remembered(key);
      try {
        const value = backend().getItem(key);
        memory.set(key, value);
        return value;
      } catch {
        return remembered(key);
      }
    },
    setItem(key, value) {
      memory.set(key, value);
      try {
        backend().setItem(key, value);
        unsaved.delete(key);
      } catch {
        unsaved.add(key);
      }
    },
    removeItem(key) {
      memory.set(key, null);
      try {
        backend().removeItem(key);
        unsaved.delete(key);
      } catch {
        unsaved.add(key);
      }
    },
  };
}

/** The one shared instance of the client. */
export const deviceStorage: DeviceStorage = createDeviceStorage(() => window.localStorage);

/**
 * Whether a storage event concerns the device storage (and not the session
 * storage). Where storage is refused, only the device storage can be meant.
 */
export function isDeviceStorageEvent(event: Pick<StorageEvent, "storageArea">): boolean {
  try {
    return event.storageArea === null || event.storageArea === window.localStorage;
  } catch {
    return true;
  }
}

// ---------------------------------------------------------------------------
// Keys, defaults and validation.

export const STORAGE_KEYS = {
  theme: "qm-theme",
  incomingVideo: "qm-incoming-video",
  cameraResolution: "qm-camera-resolution",
  cameraFps: "qm-camera-fps",
  cameraBitrate: "qm-camera-bitrate",
  cameraDevice: "qm-camera-device",
  screenResolution: "qm-screen-resolution",
  screenFps: "qm-screen-fps",
  screenBitrate: "qm-screen-bitrate",
  mirrorCamera: "qm-mirror-camera",
  sendScreenAudio: "qm-send-screen-audio",
  noiseSuppression: "qm-noise-suppression",
  echoCancellation: "qm-echo-cancellation",
  autoGainControl: "qm-auto-gain-control",
  participantVolumes: "qm-participant-volumes",
  screenAudioPreferences: "qm-screen-audio-preferences",
  channelSounds: "qm-channel-sounds",
  notificationVolume: "qm-notification-volume",
  displayName: "quillmoor-name",
  microphoneMode: "qm-microphone-mode",
  pushToTalkKey: "qm-push-to-talk-key",
  muteToggleKey: "qm-mute-toggle-key",
} as const;

export type StorageKey = (typeof STORAGE_KEYS)[keyof typeof STORAGE_KEYS];

const CLIENT_TOKEN_PREFIX = "quillmoor-client-token:";
const CLIENT_TOKEN_PATTERN = /^[0-9a-f]{64}\.[0-9a-f]{64}$/;

export function clientTokenKey(serverOrigin: string): string {
  return CLIENT_TOKEN_PREFIX + serverOrigin;
}

export const INCOMING_VIDEO_PRESETS = ["auto", "economy", "balanced", "full"] as const;
export type IncomingVideoPreset = (typeof INCOMING_VIDEO_PRESETS)[number];

export const SCREEN_RESOLUTIONS = ["1280", "1920", "2560", "3840"] as const;
export type ScreenResolution = (typeof SCREEN_RESOLUTIONS)[number];

export const DEFAULTS = {
  theme: "green",
  incomingVideo: "auto",
  cameraResolution: "1280",
  cameraFps: "30",
  cameraBitrate: "1500",
  cameraDevice: "",
  screenResolution: "1920",
  screenFps: "30",
  screenBitrate: "2500",
  notificationVolume: 60,
} as const;

export const CAMERA_BITRATE_RANGE = { min: 250, max: 40_000 } as const;
export const SCREEN_BITRATE_RANGE = { min: 500, max: 40_000 } as const;

/** The media-quality values that safe mode writes (a lower screen size than the first-run default). */
export const SAFE_MODE_DEFAULTS: ReadonlyArray<readonly [StorageKey, string]> = [
  [STORAGE_KEYS.cameraResolution, "1280"],
  [STORAGE_KEYS.cameraFps, "30"],
  [STORAGE_KEYS.cameraBitrate, "1500"],
  [STORAGE_KEYS.cameraDevice, ""],
  [STORAGE_KEYS.screenResolution, "1280"],
  [STORAGE_KEYS.screenFps, "30"],
  [STORAGE_KEYS.screenBitrate, "2500"],
];

export function writeSafeModeDefaults(storage: DeviceStorage = deviceStorage): void {
  for (const [key, value] of SAFE_MODE_DEFAULTS) storage.setItem(key, value);
}

/**
 * Camera and screen bitrates in kbit/s: a number, or a string that is not blank,
 * converted to a number; anything not finite or not above zero gives the
 * default, the rest is rounded and clamped, and kept as a decimal string.
 */
export function clampBitrate(value: unknown, fallback: string, range: { min: number; max: number }): string {
  let number = Number.NaN;
  if (typeof value === "number") number = value;
  else if (typeof value === "string" && value.trim() !== "") number = Number(value);
  if (!Number.isFinite(number) || number <= 0) return fallback;
  return String(Math.min(range.max, Math.max(range.min, Math.round(number))));
}

export function clampCameraBitrate(value: unknown): string {
  return clampBitrate(value, DEFAULTS.cameraBitrate, CAMERA_BITRATE_RANGE);
}

export function clampScreenBitrate(value: unknown): string {
  return clampBitrate(value, DEFAULTS.screenBitrate, SCREEN_BITRATE_RANGE);
}

export function readIncomingVideo(storage: DeviceStorage = deviceStorage): IncomingVideoPreset {
  const value = storage.getItem(STORAGE_KEYS.incomingVideo);
  return INCOMING_VIDEO_PRESETS.find((preset) => preset === value) ?? DEFAULTS.incomingVideo;
}

export function readCameraResolution(storage: DeviceStorage = deviceStorage): string {
  const value = storage.getItem(STORAGE_KEYS.cameraResolution);
  if (value === null) return DEFAULTS.cameraResolution;
  // 640 was the smallest size of older releases; it is now 854.
  return value === "640" ? "854" : value;
}

export function readCameraFps(storage: DeviceStorage = deviceStorage): string {
  return storage.getItem(STORAGE_KEYS.cameraFps) ?? DEFAULTS.cameraFps;
}

export function readCameraBitrate(storage: DeviceStorage = deviceStorage): string {
  return clampCameraBitrate(storage.getItem(STORAGE_KEYS.cameraBitrate));
}

/** The chosen camera, or "" (the system camera) when it is no longer among `availableIds`. */
export function readCameraDevice(storage: DeviceStorage = deviceStorage, availableIds?: readonly string[]): string {
  const value = storage.getItem(STORAGE_KEYS.cameraDevice) ?? DEFAULTS.cameraDevice;
  if (value !== "" && availableIds && !availableIds.includes(value)) return DEFAULTS.cameraDevice;
  return value;
}

export function readScreenResolution(storage: DeviceStorage = deviceStorage): ScreenResolution {
  const value = storage.getItem(STORAGE_KEYS.screenResolution);
  return SCREEN_RESOLUTIONS.find((resolution) => resolution === value) ?? DEFAULTS.screenResolution;
}

export function readScreenFps(storage: DeviceStorage = deviceStorage): string {
  return storage.getItem(STORAGE_KEYS.screenFps) ?? DEFAULTS.screenFps;
}

export function readScreenBitrate(storage: DeviceStorage = deviceStorage): string {
  return clampScreenBitrate(storage.getItem(STORAGE_KEYS.screenBitrate));
}

/** Flags that are off unless stored as exactly "true". */
export type OptInFlagKey =
  | typeof STORAGE_KEYS.mirrorCamera
  | typeof STORAGE_KEYS.sendScreenAudio
  | typeof STORAGE_KEYS.echoCancellation
  | typeof STORAGE_KEYS.autoGainControl;

export function readOptInFlag(key: OptInFlagKey, storage: DeviceStorage = deviceStorage): boolean {
  return storage.getItem(key) === "true";
}

/** Flags that are on unless stored as exactly "false". */
export type OptOutFlagKey = typeof STORAGE_KEYS.noiseSuppression | typeof STORAGE_KEYS.channelSounds;

export function readOptOutFlag(key: OptOutFlagKey, storage: DeviceStorage = deviceStorage): boolean {
  return storage.getItem(key) !== "false";
}

export function readNotificationVolume(storage: DeviceStorage = deviceStorage): number {
  const value = storage.getItem(STORAGE_KEYS.notificationVolume);
  if (value === null || value.trim() === "") return DEFAULTS.notificationVolume;
  const number = Number(value);
  if (!Number.isFinite(number)) return DEFAULTS.notificationVolume;
  return clampPercent(number);
}

/** Display name → voice volume in percent; entries out of 0–100 are dropped. */
export function readParticipantVolumes(storage: DeviceStorage = deviceStorage): Record<string, number> {
  const parsed = parseJsonObject(storage.getItem(STORAGE_KEYS.participantVolumes));
  // Names come from other people: a null prototype keeps "__proto__" an ordinary key.
  const volumes: Record<string, number> = Object.create(null);
  for (const [name, volume] of Object.entries(parsed)) {
    if (typeof volume === "number" && Number.isFinite(volume) && volume >= 0 && volume <= 100) volumes[name] = volume;
  }
  return volumes;
}

export interface ScreenAudioPreference {
  volume: number;
  muted: boolean;
}

export const SCREEN_AUDIO_PREFERENCES_LIMIT = 200;

/**
 * Display name → screen sound volume and mute. Only the newest 200 entries
 * count; an entry without a finite volume is dropped.
 */
export function readScreenAudioPreferences(storage: DeviceStorage = deviceStorage): Map<string, ScreenAudioPreference> {
  const entries = jsonObjectEntries(storage.getItem(STORAGE_KEYS.screenAudioPreferences));
  const preferences = new Map<string, ScreenAudioPreference>();
  for (const [name, entry] of entries.slice(-SCREEN_AUDIO_PREFERENCES_LIMIT)) {
    if (typeof entry !== "object" || entry === null || Array.isArray(entry)) continue;
    const { volume, muted } = entry as { volume?: unknown; muted?: unknown };
    if (typeof volume !== "number" || !Number.isFinite(volume)) continue;
    preferences.set(name, { volume: clampPercent(volume, false), muted: muted === true });
  }
  return preferences;
}

/** Stores the screen sound preferences as a JSON object whose members keep the map's order. */
export function writeScreenAudioPreferences(
  preferences: ReadonlyMap<string, ScreenAudioPreference>,
  storage: DeviceStorage = deviceStorage,
): void {
  const members = [...preferences].map(([name, entry]) => `${JSON.stringify(name)}:${JSON.stringify(entry)}`);
  storage.setItem(STORAGE_KEYS.screenAudioPreferences, `{${members.join(",")}}`);
}

export function readDisplayName(storage: DeviceStorage = deviceStorage): string {
  return storage.getItem(STORAGE_KEYS.displayName) ?? "";
}

export function writeDisplayName(name: string, storage: DeviceStorage = deviceStorage): void {
  storage.setItem(STORAGE_KEYS.displayName, name.trim());
}

export type MicrophoneMode = "voice" | "push-to-talk";

export interface MicrophoneKeySettings {
  mode: MicrophoneMode;
  /** Key positions (KeyboardEvent.code), "" for none. */
  pushToTalkKey: string;
  muteToggleKey: string;
}

/**
 * Whether a key position can be a microphone key: one the desktop program can
 * watch, but not Escape, which cancels a choice, nor F5, which reloads the page.
 */
export function isMicrophoneKey(code: string): boolean {
  return code !== "Escape" && code !== "F5" && KEY_POSITIONS.has(code);
}

/**
 * The microphone mode and its keys; everything off unless stored well.
 * Push-to-talk needs its key, and the mute shortcut may not be the push-to-talk key.
 */
export function readMicrophoneKeys(storage: DeviceStorage = deviceStorage): MicrophoneKeySettings {
  const key = (name: typeof STORAGE_KEYS.pushToTalkKey | typeof STORAGE_KEYS.muteToggleKey) => {
    const value = storage.getItem(name);
    return value !== null && isMicrophoneKey(value) ? value : "";
  };
  const pushToTalkKey = key(STORAGE_KEYS.pushToTalkKey);
  const muteToggleKey = key(STORAGE_KEYS.muteToggleKey);
  const mode = storage.getItem(STORAGE_KEYS.microphoneMode) === "push-to-talk" && pushToTalkKey !== "" ? "push-to-talk" : "voice";
  return { mode, pushToTalkKey, muteToggleKey: muteToggleKey === pushToTalkKey ? "" : muteToggleKey };
}

export function writeMicrophoneKeys(settings: MicrophoneKeySettings, storage: DeviceStorage = deviceStorage): void {
  storage.setItem(STORAGE_KEYS.microphoneMode, settings.mode);
  storage.setItem(STORAGE_KEYS.pushToTalkKey, settings.pushToTalkKey);
  storage.setItem(STORAGE_KEYS.muteToggleKey, settings.muteToggleKey);
}

export function isClientToken(value: unknown): value is string {
  return typeof value === "string" && CLIENT_TOKEN_PATTERN.test(value);
}

export function readClientToken(serverOrigin: string, storage: DeviceStorage = deviceStorage): string | null {
  const value = storage.getItem(clientTokenKey(serverOrigin));
  return isClientToken(value) ? value : null;
}

/** Stores a token only in its accepted form; returns whether it was stored. */
export function writeClientToken(serverOrigin: string, token: unknown, storage: DeviceStorage = deviceStorage): boolean {
  if (!isClientToken(token)) return false;
  storage.setItem(clientTokenKey(serverOrigin), token);
  return true;
}

function clampPercent(value: number, round = true): number {
  const number = round ? Math.round(value) : value;
  return Math.min(100, Math.max(0, number));
}

/**
 * The members of a stored JSON object in the order its text lists them. A
 * plain object would list integer-like names ("42") first, and a list trimmed
 * to its newest entries must not lose them.
 */
function jsonObjectEntries(text: string | null): Array<[string, unknown]> {
  const parsed = parseJsonObject(text);
  if (text === null || Object.keys(parsed).length === 0) return [];
  // The text is valid JSON with an object at the top: walk its first level for the names.
  const members = new Map<string, unknown>();
  let depth = 0;
  let expectName = false;
  for (let index = 0; index < text.length; index += 1) {
    const char = text[index];
    if (char === '"') {
      let end = index + 1;
      while (text[end] !== '"') end += text[end] === "\\" ? 2 : 1;
      if (depth === 1 && expectName) {
        const name = JSON.parse(text.slice(index, end + 1)) as string;
        if (!members.has(name)) members.set(name, parsed[name]);
        expectName = false;
      }
      index = end;
    } else if (char === "{" || char === "[") {
      depth += 1;
      if (depth === 1) expectName = true;
    } else if (char === "}" || char === "]") {
      depth -= 1;
    } else if (char === "," && depth === 1) {
      expectName = true;
    }
  }
  return [...members];
}

function parseJsonObject(text: string | null): Record<string, unknown> {
  if (text === null) return {};
  try {
    const value: unknown = JSON.parse(text);
    if (typeof value === "object" && value !== null && !Array.isArray(value)) return value as Record<string, unknown>;
  } catch {
    // Unparsable values read as empty.
  }
  return {};
}
