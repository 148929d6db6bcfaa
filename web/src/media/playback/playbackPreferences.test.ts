import { expect, test } from "vitest";
import { createDeviceStorage, STORAGE_KEYS } from "../../platform/deviceStorage";
import { createPlaybackPreferences, mergeScreenAudio, screenAudioOf, voiceVolumeOf } from "./playbackPreferences";

test("a change merges into the name's entry, keeps its place and the newest 200 entries", () => {
  const current = new Map<string, { volume: number; muted: boolean }>();
  for (let index = 0; index < 200; index += 1) current.set(`p${index}`, { volume: 50, muted: false });
  const kept = mergeScreenAudio(current, "p10", { muted: true });
  expect(kept.size).toBe(200);
  expect([...kept.keys()][10]).toBe("p10");
  expect(kept.get("p10")).toEqual({ volume: 50, muted: true });
  const grown = mergeScreenAudio(current, "новый", { volume: 30 });
  expect([...grown.keys()][0]).toBe("p1");
  expect(grown.get("новый")).toEqual({ volume: 30, muted: false });
});

test("preferences are stored by display name and read back; unknown names play at full volume", () => {
  const map = new Map<string, string>([[STORAGE_KEYS.screenAudioPreferences, '{"Аня":{"volume":250},"Боря":{"volume":"x"}}']]);
  const storage = createDeviceStorage(() => ({
    getItem: (key) => map.get(key) ?? null,
    setItem: (key, value) => void map.set(key, value),
    removeItem: (key) => void map.delete(key),
  }));
  const preferences = createPlaybackPreferences(storage);
  expect(screenAudioOf(preferences.getState(), "Аня")).toEqual({ volume: 100, muted: false });
  expect(screenAudioOf(preferences.getState(), "Боря")).toEqual({ volume: 100, muted: false });
  preferences.changeScreenAudio("Боря", { volume: 40 });
  preferences.setVoiceVolume("Боря", 33.4);
  const again = createPlaybackPreferences(storage).getState();
  expect(again.screenAudio.get("Боря")).toEqual({ volume: 40, muted: false });
  expect(again.voiceVolumes["Боря"]).toBe(33);
});

test("names that an object inherits are ordinary names, before and after any change", () => {
  const map = new Map<string, string>();
  const storage = createDeviceStorage(() => ({
    getItem: (key) => map.get(key) ?? null,
    setItem: (key, value) => void map.set(key, value),
    removeItem: (key) => void map.delete(key),
  }));
  const preferences = createPlaybackPreferences(storage);
  const names = ["constructor", "toString", "valueOf", "hasOwnProperty", "__proto__"];
  const volumes = () => names.map((name) => voiceVolumeOf(preferences.getState(), name));
  const screens = () => names.map((name) => screenAudioOf(preferences.getState(), name));
  expect(volumes()).toEqual([100, 100, 100, 100, 100]);
  preferences.setVoiceVolume("Аня", 40);
  preferences.changeScreenAudio("Аня", { muted: true });
  expect(volumes()).toEqual([100, 100, 100, 100, 100]);
  expect(screens()).toEqual(names.map(() => ({ volume: 100, muted: false })));

  preferences.setVoiceVolume("__proto__", 20);
  preferences.changeScreenAudio("constructor", { volume: 10 });
  expect(volumes()).toEqual([100, 100, 100, 100, 20]);
  const again = createPlaybackPreferences(storage).getState();
  expect(voiceVolumeOf(again, "__proto__")).toBe(20);
  expect(voiceVolumeOf(again, "Аня")).toBe(40);
  expect(screenAudioOf(again, "constructor")).toEqual({ volume: 10, muted: false });
  expect(screenAudioOf(again, "toString")).toEqual({ volume: 100, muted: false });
});

test("numeric display names keep their screen sound setting past 200 entries, now and after a reload", () => {
  const map = new Map<string, string>();
  const storage = createDeviceStorage(() => ({
    getItem: (key) => map.get(key) ?? null,
    setItem: (key, value) => void map.set(key, value),
    removeItem: (key) => void map.delete(key),
  }));
  const preferences = createPlaybackPreferences(storage);
  preferences.changeScreenAudio("2024", { volume: 10 });
  for (let index = 0; index < 199; index += 1) preferences.changeScreenAudio(`p${index}`, { volume: 50 });
  preferences.changeScreenAudio("777", { muted: true });
  preferences.changeScreenAudio("p-last", { volume: 60 });

  for (const state of [preferences.getState(), createPlaybackPreferences(storage).getState()]) {
    // The two oldest entries ("2024", "p0") gave way; the newer numeric name stayed.
    expect(screenAudioOf(state, "777")).toEqual({ volume: 100, muted: true });
    expect(screenAudioOf(state, "2024")).toEqual({ volume: 100, muted: false });
    expect(screenAudioOf(state, "p0")).toEqual({ volume: 100, muted: false });
    expect(screenAudioOf(state, "p1")).toEqual({ volume: 50, muted: false });
    expect(screenAudioOf(state, "p-last")).toEqual({ volume: 60, muted: false });
  }
  const reloaded = createPlaybackPreferences(storage);
  reloaded.changeScreenAudio("p-newer", { volume: 70 });
  expect(screenAudioOf(reloaded.getState(), "777")).toEqual({ volume: 100, muted: true });
  expect(screenAudioOf(reloaded.getState(), "p1")).toEqual({ volume: 100, muted: false });
});
