// How loud other people play on this device: a voice volume per display name
// and a screen-sound volume and mute per display name. Keyed by name, not by
// participant id, so they survive reconnections and follow whoever uses that
// name.

import {
  deviceStorage,
  readParticipantVolumes,
  readScreenAudioPreferences,
  SCREEN_AUDIO_PREFERENCES_LIMIT,
  STORAGE_KEYS,
  writeScreenAudioPreferences,
  type DeviceStorage,
  type ScreenAudioPreference,
} from "../../platform/deviceStorage";
import { createStore } from "../../ui/store";

export interface PlaybackPreferences {
  voiceVolumes: Readonly<Record<string, number>>;
  /** In insertion order, oldest first: the newest entries are the ones kept. */
  screenAudio: ReadonlyMap<string, ScreenAudioPreference>;
}

export const DEFAULT_SCREEN_AUDIO: ScreenAudioPreference = { volume: 100, muted: false };

// Names come from other people: only a name's own entry counts, never what an
// object inherits ("constructor", "toString").
export function voiceVolumeOf(preferences: PlaybackPreferences, name: string): number {
  return Object.hasOwn(preferences.voiceVolumes, name) ? preferences.voiceVolumes[name]! : 100;
}

export function screenAudioOf(preferences: PlaybackPreferences, name: string): ScreenAudioPreference {
  return preferences.screenAudio.get(name) ?? DEFAULT_SCREEN_AUDIO;
}

/**
 * Merges a change into the entry of `name` and keeps the newest entries in
 * insertion order; a changed name keeps its place.
 */
export function mergeScreenAudio(
  current: ReadonlyMap<string, ScreenAudioPreference>,
  name: string,
  change: Partial<ScreenAudioPreference>,
): Map<string, ScreenAudioPreference> {
  const next = new Map(current);
  next.set(name, { ...DEFAULT_SCREEN_AUDIO, ...current.get(name), ...change });
  return new Map([...next].slice(-SCREEN_AUDIO_PREFERENCES_LIMIT));
}

export type PlaybackPreferencesStore = ReturnType<typeof createPlaybackPreferences>;

export function createPlaybackPreferences(storage: DeviceStorage = deviceStorage) {
  const store = createStore<PlaybackPreferences>({
    voiceVolumes: readParticipantVolumes(storage),
    screenAudio: readScreenAudioPreferences(storage),
  });
  const { set, getState: state } = store;
  return {
    getState: store.getState,
    subscribe: store.subscribe,
    setVoiceVolume(name: string, volume: number) {
      const clamped = Math.min(100, Math.max(0, Math.round(volume)));
      const voiceVolumes: Record<string, number> = Object.assign(Object.create(null), state().voiceVolumes);
      voiceVolumes[name] = clamped;
      storage.setItem(STORAGE_KEYS.participantVolumes, JSON.stringify(voiceVolumes));
      set({ voiceVolumes });
    },
    changeScreenAudio(name: string, change: Partial<ScreenAudioPreference>) {
      const screenAudio = mergeScreenAudio(state().screenAudio, name, change);
      writeScreenAudioPreferences(screenAudio, storage);
      set({ screenAudio });
    },
  };
}

export const playbackPreferences = createPlaybackPreferences();
