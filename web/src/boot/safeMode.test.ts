import { describe, expect, test } from "vitest";
import { createDeviceStorage, type StorageBackend } from "../platform/deviceStorage";
import { applySafeMode } from "./safeMode";

function setup(href: string, replaceThrows = false) {
  const values = new Map<string, string>([
    ["qm-camera-bitrate", "9000"],
    ["qm-theme", "teal"],
    ["quillmoor-name", "Аня"],
  ]);
  const backend: StorageBackend = {
    getItem: (key) => values.get(key) ?? null,
    setItem: (key, value) => void values.set(key, value),
    removeItem: (key) => void values.delete(key),
  };
  const replaced: string[] = [];
  const win = {
    location: { href },
    history: {
      state: { kept: true },
      replaceState(state: unknown, _title: string, url?: string | URL | null) {
        if (replaceThrows) throw new DOMException("denied", "SecurityError");
        expect(state).toEqual({ kept: true });
        replaced.push(String(url));
      },
    },
  };
  return { values, replaced, applied: applySafeMode(win, createDeviceStorage(() => backend)) };
}

describe("safe mode", () => {
  test.each([
    ["https://qmapp.localhost/?safe=1", "/"],
    ["https://qmapp.localhost/?save=1", "/"],
    ["https://qmapp.localhost/rooms?x=1&safe=1&boot=1700000000000#chat", "/rooms?x=1&boot=1700000000000#chat"],
    ["https://qmapp.localhost/?safe=0&save=1&safe=1", "/"],
  ])("%s writes the defaults and leaves %s", (href, cleaned) => {
    const { values, replaced, applied } = setup(href);
    expect(applied).toBe(true);
    expect(replaced).toEqual([cleaned]);
    expect(Object.fromEntries(values)).toEqual({
      "qm-camera-resolution": "1280",
      "qm-camera-fps": "30",
      "qm-camera-bitrate": "1500",
      "qm-camera-device": "",
      "qm-screen-resolution": "1280",
      "qm-screen-fps": "30",
      "qm-screen-bitrate": "2500",
      "qm-theme": "teal",
      "quillmoor-name": "Аня",
    });
  });

  test.each(["https://qmapp.localhost/", "https://qmapp.localhost/?safe=true", "https://qmapp.localhost/?safe=", "not a url"])(
    "%s starts normally",
    (href) => {
      const { values, replaced, applied } = setup(href);
      expect(applied).toBe(false);
      expect(replaced).toEqual([]);
      expect(values.get("qm-camera-bitrate")).toBe("9000");
    },
  );

  test("a refused history update still writes the defaults", () => {
    const { values, applied } = setup("https://qmapp.localhost/?safe=1", true);
    expect(applied).toBe(true);
    expect(values.get("qm-camera-bitrate")).toBe("1500");
  });
});
