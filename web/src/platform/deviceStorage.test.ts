import { describe, expect, test } from "vitest";
import {
  clampCameraBitrate,
  clampScreenBitrate,
  clientTokenKey,
  createDeviceStorage,
  readCameraBitrate,
  readCameraDevice,
  readCameraResolution,
  readClientToken,
  readIncomingVideo,
  readNotificationVolume,
  readOptInFlag,
  readOptOutFlag,
  readParticipantVolumes,
  readScreenAudioPreferences,
  readScreenBitrate,
  readScreenResolution,
  SAFE_MODE_DEFAULTS,
  STORAGE_KEYS,
  writeClientToken,
  writeSafeModeDefaults,
  type StorageBackend,
} from "./deviceStorage";

/** A localStorage stand-in whose failures can be switched on and off. */
class FlakyStorage implements StorageBackend {
  readonly values = new Map<string, string>();
  failReads = false;
  failWrites = false;

  getItem(key: string): string | null {
    if (this.failReads) throw new DOMException("denied", "SecurityError");
    return this.values.get(key) ?? null;
  }
  setItem(key: string, value: string): void {
    if (this.failWrites) throw new DOMException("full", "QuotaExceededError");
    this.values.set(key, value);
  }
  removeItem(key: string): void {
    if (this.failWrites) throw new DOMException("denied", "SecurityError");
    this.values.delete(key);
  }
}

function storageWith(entries: Record<string, string> = {}) {
  const backend = new FlakyStorage();
  for (const [key, value] of Object.entries(entries)) backend.values.set(key, value);
  return { backend, storage: createDeviceStorage(() => backend) };
}

describe("device storage", () => {
  test("reads and writes through to the real storage", () => {
    const { backend, storage } = storageWith({ a: "1" });
    expect(storage.getItem("a")).toBe("1");
    storage.setItem("b", "2");
    storage.removeItem("a");
    expect([...backend.values]).toEqual([["b", "2"]]);
    expect(storage.getItem("a")).toBeNull();
  });

  test("a key never written and unreadable is null", () => {
    const { backend, storage } = storageWith({ a: "1" });
    backend.failReads = true;
    expect(storage.getItem("a")).toBeNull();
  });

  test("an unreadable storage answers the last value read", () => {
    const { backend, storage } = storageWith({ a: "1" });
    expect(storage.getItem("a")).toBe("1");
    backend.failReads = true;
    expect(storage.getItem("a")).toBe("1");
  });

  test("a failed write is read back from memory until a write succeeds", () => {
    const { backend, storage } = storageWith({ a: "old" });
    backend.failWrites = true;
    storage.setItem("a", "new");
    // The real storage still holds the old value, the device sees what it wrote.
    expect(storage.getItem("a")).toBe("new");
    backend.failWrites = false;
    backend.values.set("a", "changed elsewhere");
    expect(storage.getItem("a")).toBe("new");
    storage.setItem("a", "saved");
    backend.values.set("a", "changed elsewhere");
    expect(storage.getItem("a")).toBe("changed elsewhere");
  });

  test("a failed removal reads as absent", () => {
    const { backend, storage } = storageWith({ a: "1" });
    backend.failWrites = true;
    storage.removeItem("a");
    expect(backend.values.get("a")).toBe("1");
    expect(storage.getItem("a")).toBeNull();
  });

  test("a source that throws or has no storage never reaches the caller", () => {
    for (const source of [
      () => {
        throw new DOMException("denied", "SecurityError");
      },
      () => null,
    ]) {
      const storage = createDeviceStorage(source);
      expect(storage.getItem("a")).toBeNull();
      storage.setItem("a", "1");
      expect(storage.getItem("a")).toBe("1");
      storage.removeItem("a");
      expect(storage.getItem("a")).toBeNull();
    }
  });

  test("a storage that starts working later is used from then on", () => {
    let backend: FlakyStorage | null = null;
    const storage = createDeviceStorage(() => backend);
    storage.setItem("a", "1");
    backend = new FlakyStorage();
    storage.setItem("a", "2");
    expect(backend.values.get("a")).toBe("2");
  });
});

describe("bitrate clamping", () => {
  test.each([
    [100, "250"],
    ["100", "250"],
    ["abc", "1500"],
    ["", "1500"],
    ["   ", "1500"],
    [null, "1500"],
    [0, "1500"],
    ["-5", "1500"],
    [Number.POSITIVE_INFINITY, "1500"],
    ["99999", "40000"],
    [1499.6, "1500"],
    [" 2000 ", "2000"],
  ])("camera %j reads as %s", (value, expected) => {
    expect(clampCameraBitrate(value)).toBe(expected);
  });

  test.each([
    [100, "500"],
    ["x", "2500"],
    [-1, "2500"],
    [99_999, "40000"],
    ["3000.4", "3000"],
  ])("screen %j reads as %s", (value, expected) => {
    expect(clampScreenBitrate(value)).toBe(expected);
  });
});

describe("stored settings", () => {
  test("absent keys give the defaults", () => {
    const { storage } = storageWith();
    expect(readIncomingVideo(storage)).toBe("auto");
    expect(readCameraResolution(storage)).toBe("1280");
    expect(readCameraBitrate(storage)).toBe("1500");
    expect(readCameraDevice(storage)).toBe("");
    expect(readScreenResolution(storage)).toBe("1920");
    expect(readScreenBitrate(storage)).toBe("2500");
    expect(readOptInFlag(STORAGE_KEYS.mirrorCamera, storage)).toBe(false);
    expect(readOptOutFlag(STORAGE_KEYS.noiseSuppression, storage)).toBe(true);
    expect(readOptOutFlag(STORAGE_KEYS.channelSounds, storage)).toBe(true);
    expect(readNotificationVolume(storage)).toBe(60);
    expect(readParticipantVolumes(storage)).toEqual({});
    expect(readScreenAudioPreferences(storage)).toEqual(new Map());
  });

  test.each([
    ["qm-incoming-video", "balanced", readIncomingVideo, "balanced"],
    ["qm-incoming-video", "ultra", readIncomingVideo, "auto"],
    ["qm-camera-resolution", "640", readCameraResolution, "854"],
    ["qm-camera-resolution", "1920", readCameraResolution, "1920"],
    ["qm-screen-resolution", "1600", readScreenResolution, "1920"],
    ["qm-screen-resolution", "3840", readScreenResolution, "3840"],
    ["qm-camera-bitrate", "100", readCameraBitrate, "250"],
    ["qm-screen-bitrate", "0", readScreenBitrate, "2500"],
  ] as const)("%s %j reads as %j", (key, stored, read, expected) => {
    const { storage } = storageWith({ [key]: stored });
    expect(read(storage)).toBe(expected);
  });

  test.each([
    ["true", true, true],
    ["false", false, false],
    ["TRUE", false, true],
    ["1", false, true],
  ])("flag %j: opt-in %s, opt-out %s", (stored, optIn, optOut) => {
    const { storage } = storageWith({
      [STORAGE_KEYS.echoCancellation]: stored,
      [STORAGE_KEYS.noiseSuppression]: stored,
    });
    expect(readOptInFlag(STORAGE_KEYS.echoCancellation, storage)).toBe(optIn);
    expect(readOptOutFlag(STORAGE_KEYS.noiseSuppression, storage)).toBe(optOut);
  });

  test.each([
    ["", 60],
    ["loud", 60],
    ["42.5", 43],
    ["150", 100],
    ["-3", 0],
  ])("notification volume %j reads as %d", (stored, expected) => {
    const { storage } = storageWith({ [STORAGE_KEYS.notificationVolume]: stored });
    expect(readNotificationVolume(storage)).toBe(expected);
  });

  test("the chosen camera falls back to the system camera once it is gone", () => {
    const { storage } = storageWith({ [STORAGE_KEYS.cameraDevice]: "cam-2" });
    expect(readCameraDevice(storage, ["cam-1", "cam-2"])).toBe("cam-2");
    expect(readCameraDevice(storage, ["cam-1"])).toBe("");
  });

  test("participant volumes keep only numbers from 0 to 100", () => {
    const { storage } = storageWith({
      [STORAGE_KEYS.participantVolumes]: '{"Аня":40,"Боря":101,"Вера":"50","Гоша":0,"__proto__":5}',
    });
    const volumes = readParticipantVolumes(storage);
    // A name like "__proto__" is an ordinary entry, not a prototype change.
    expect(Object.entries(volumes)).toEqual([
      ["Аня", 40],
      ["Гоша", 0],
      ["__proto__", 5],
    ]);
    for (const broken of ["{", "[1,2]", "null", "7"]) {
      expect(readParticipantVolumes(storageWith({ [STORAGE_KEYS.participantVolumes]: broken }).storage)).toEqual({});
    }
  });

  test("screen sound preferences keep the newest 200 valid entries", () => {
    const entries: Record<string, unknown> = {};
    for (let index = 0; index < 205; index += 1) entries[`p${index}`] = { volume: index, muted: index % 2 === 0 };
    entries["p204"] = { volume: "loud" };
    entries["p203"] = { volume: -4, muted: "yes" };
    const { storage } = storageWith({ [STORAGE_KEYS.screenAudioPreferences]: JSON.stringify(entries) });
    const preferences = readScreenAudioPreferences(storage);
    expect(preferences.size).toBe(199);
    expect(preferences.get("p4")).toBeUndefined();
    expect(preferences.get("p5")).toEqual({ volume: 5, muted: false });
    expect(preferences.get("p200")).toEqual({ volume: 100, muted: true });
    expect(preferences.get("p203")).toEqual({ volume: 0, muted: false });
    for (const broken of ["[]", "{", "null", '"x"']) {
      expect(readScreenAudioPreferences(storageWith({ [STORAGE_KEYS.screenAudioPreferences]: broken }).storage)).toEqual(new Map());
    }
  });

  test("screen sound preferences are read in the order stored, integer-like names and escapes included", () => {
    const text = '{"b":{"volume":1},"10":{"volume":2,"muted":true},"a \\"q\\" {,}":{"volume":3,"nested":{"1":[{"x":","}]}},"2":{"volume":4},"b":{"volume":5}}';
    const preferences = readScreenAudioPreferences(storageWith({ [STORAGE_KEYS.screenAudioPreferences]: text }).storage);
    expect([...preferences]).toEqual([
      ["b", { volume: 5, muted: false }],
      ["10", { volume: 2, muted: true }],
      ['a "q" {,}', { volume: 3, muted: false }],
      ["2", { volume: 4, muted: false }],
    ]);
  });

  test("client tokens are stored and read only in their accepted form", () => {
    const { backend, storage } = storageWith();
    const token = `${"a".repeat(64)}.${"0".repeat(64)}`;
    const origin = "https://example.test";
    expect(writeClientToken(origin, token.toUpperCase(), storage)).toBe(false);
    expect(writeClientToken(origin, `${token}x`, storage)).toBe(false);
    expect(backend.values.size).toBe(0);
    expect(writeClientToken(origin, token, storage)).toBe(true);
    expect(backend.values.get("quillmoor-client-token:https://example.test")).toBe(token);
    expect(readClientToken(origin, storage)).toBe(token);
    backend.values.set(clientTokenKey(origin), "forged");
    expect(readClientToken(origin, storage)).toBeNull();
  });

  test("safe mode writes the seven media-quality values and nothing else", () => {
    const { backend, storage } = storageWith({
      [STORAGE_KEYS.cameraBitrate]: "9000",
      [STORAGE_KEYS.screenResolution]: "3840",
      [STORAGE_KEYS.displayName]: "Аня",
      [STORAGE_KEYS.theme]: "blue",
    });
    writeSafeModeDefaults(storage);
    expect(Object.fromEntries(backend.values)).toEqual({
      "qm-camera-resolution": "1280",
      "qm-camera-fps": "30",
      "qm-camera-bitrate": "1500",
      "qm-camera-device": "",
      "qm-screen-resolution": "1280",
      "qm-screen-fps": "30",
      "qm-screen-bitrate": "2500",
      "quillmoor-name": "Аня",
      "qm-theme": "blue",
    });
    expect(SAFE_MODE_DEFAULTS).toHaveLength(7);
  });
});
