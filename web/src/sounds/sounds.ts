// Sound notifications: short Web Audio tones with a visible notice. The tones
// never reach the microphone; the user can switch them off or turn them down,
// and "Без звука" silences them as well.

import { deviceStorage, isDeviceStorageEvent, readNotificationVolume, readOptOutFlag, STORAGE_KEYS, type DeviceStorage } from "../platform/deviceStorage";
import { createStore } from "../ui/store";

export type SoundName = "join" | "leave" | "connection-lost" | "reconnected";

export const SOUND_TONES: Record<SoundName, readonly number[]> = {
  join: [523.25, 783.99],
  leave: [783.99, 523.25],
  "connection-lost": [220, 220, 164.81],
  reconnected: [440, 659.25, 880],
};

export const NOTICE_MS = 4_500;
export const REPEAT_WINDOW_S = 0.15;
const MASTER_LEVEL = 0.07;

export interface SoundPreferences {
  enabled: boolean;
  volume: number;
}

export interface EnginePreferences extends SoundPreferences {
  silenced: boolean;
}

export function isAudible(preferences: EnginePreferences): boolean {
  return preferences.enabled && !preferences.silenced && preferences.volume > 0;
}

/** The Web Audio part; `createContext` is replaceable for tests. */
export interface ToneEngine {
  configure(preferences: EnginePreferences): void;
  unlock(): void;
  play(sound: SoundName): void;
  stop(): void;
  close(): void;
}

interface Voice {
  oscillator: OscillatorNode;
  gain: GainNode;
}

export function createToneEngine(createContext: () => AudioContext = () => new AudioContext()): ToneEngine {
  let context: AudioContext | null = null;
  let master: GainNode | null = null;
  let preferences: EnginePreferences = { enabled: true, volume: 60, silenced: false };
  const voices = new Set<Voice>();
  let last: { sound: SoundName; at: number } | null = null;

  function level(): number {
    return isAudible(preferences) ? (preferences.volume / 100) * MASTER_LEVEL : 0;
  }

  function stop(): void {
    for (const voice of voices) {
      try {
        const now = voice.gain.context.currentTime;
        voice.gain.gain.cancelScheduledValues(now);
        voice.gain.gain.setTargetAtTime(0, now, 0.005);
        voice.oscillator.stop(now + 0.02);
      } catch {
        // Already stopped.
      }
    }
    voices.clear();
  }

  return {
    configure(next) {
      preferences = next;
      if (!isAudible(preferences)) stop();
      if (master && context) master.gain.setTargetAtTime(level(), context.currentTime, 0.015);
    },
    unlock() {
      if (!isAudible(preferences)) return;
      try {
        if (!context || context.state === "closed") {
          context = createContext();
          master = context.createGain();
          master.gain.value = level();
          master.connect(context.destination);
        }
        // Every key press unlocks: a running context is left alone.
        if (context.state !== "running") context.resume().catch(() => undefined);
      } catch {
        // No audio on this device; notices still show.
      }
    },
    play(sound) {
      if (!isAudible(preferences) || !context || context.state !== "running" || !master) return;
      const now = context.currentTime;
      if (last && last.sound === sound && now - last.at < REPEAT_WINDOW_S) return;
      try {
        stop();
        last = { sound, at: now };
        SOUND_TONES[sound].forEach((frequency, index) => {
          const start = now + 0.01 + 0.15 * index;
          const oscillator = context!.createOscillator();
          const gain = context!.createGain();
          oscillator.type = "sine";
          oscillator.frequency.value = frequency;
          gain.gain.setValueAtTime(0, start);
          gain.gain.linearRampToValueAtTime(0.85, start + 0.012);
          gain.gain.exponentialRampToValueAtTime(0.001, start + 0.13);
          oscillator.connect(gain);
          gain.connect(master!);
          const voice = { oscillator, gain };
          voices.add(voice);
          oscillator.onended = () => {
            oscillator.disconnect();
            gain.disconnect();
            voices.delete(voice);
          };
          oscillator.start(start);
          oscillator.stop(start + 0.14);
        });
      } catch {
        stop();
      }
    },
    stop,
    close() {
      stop();
      context?.close().catch(() => undefined);
      context = null;
      master = null;
      last = null;
    },
  };
}

// ---------------------------------------------------------------------------
// The notifications of one room screen: preferences, notice and engine.

export interface Notice {
  id: number;
  text: string;
}

export interface NotificationsState {
  preferences: SoundPreferences;
  silenced: boolean;
  notice: Notice | null;
}

export interface Notifications {
  getState(): NotificationsState;
  subscribe(listener: () => void): () => void;
  notify(sound: SoundName, text: string): void;
  unlock(): void;
  changePreferences(patch: Partial<SoundPreferences>): void;
  preview(sound: SoundName): void;
  setSilenced(silenced: boolean): void;
  /** Unlocks on every press, follows other documents; returns the undo. */
  start(win?: Window): () => void;
}

export function readSoundPreferences(storage: DeviceStorage = deviceStorage): SoundPreferences {
  return {
    enabled: readOptOutFlag(STORAGE_KEYS.channelSounds, storage),
    volume: readNotificationVolume(storage),
  };
}

export function createNotifications(
  engine: ToneEngine = createToneEngine(),
  storage: DeviceStorage = deviceStorage,
): Notifications {
  const store = createStore<NotificationsState>({ preferences: readSoundPreferences(storage), silenced: false, notice: null });
  const state = store.getState;
  let noticeTimer: ReturnType<typeof setTimeout> | undefined;
  let noticeId = 0;

  function set(patch: Partial<NotificationsState>): void {
    const next = { ...state(), ...patch };
    // The engine plays by the new preferences before anyone hears of them.
    engine.configure({ ...next.preferences, silenced: next.silenced });
    store.replace(next);
  }
  engine.configure({ ...state().preferences, silenced: false });

  function unlock(): void {
    engine.unlock();
  }

  return {
    getState: store.getState,
    subscribe: store.subscribe,
    notify(sound, text) {
      clearTimeout(noticeTimer);
      noticeId += 1;
      set({ notice: { id: noticeId, text } });
      noticeTimer = setTimeout(() => set({ notice: null }), NOTICE_MS);
      engine.play(sound);
    },
    unlock,
    changePreferences(patch) {
      const preferences = { ...state().preferences, ...patch };
      preferences.volume = Math.min(100, Math.max(0, Math.round(preferences.volume)));
      storage.setItem(STORAGE_KEYS.channelSounds, preferences.enabled ? "true" : "false");
      storage.setItem(STORAGE_KEYS.notificationVolume, String(preferences.volume));
      set({ preferences });
      unlock();
    },
    preview(sound) {
      unlock();
      engine.play(sound);
    },
    setSilenced(silenced) {
      if (silenced !== state().silenced) set({ silenced });
    },
    start(win = window) {
      const onStorage = (event: StorageEvent) => {
        if (!isDeviceStorageEvent(event)) return;
        if (event.key !== null && event.key !== STORAGE_KEYS.channelSounds && event.key !== STORAGE_KEYS.notificationVolume) return;
        set({ preferences: readSoundPreferences(storage) });
      };
      win.addEventListener("pointerdown", unlock, true);
      win.addEventListener("keydown", unlock, true);
      win.addEventListener("storage", onStorage);
      return () => {
        win.removeEventListener("pointerdown", unlock, true);
        win.removeEventListener("keydown", unlock, true);
        win.removeEventListener("storage", onStorage);
        clearTimeout(noticeTimer);
        engine.close();
      };
    },
  };
}
