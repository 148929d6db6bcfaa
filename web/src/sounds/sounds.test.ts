import { describe, expect, test, vi } from "vitest";
import { createDeviceStorage } from "../platform/deviceStorage";
import { createNotifications, createToneEngine, readSoundPreferences } from "./sounds";

/** Just enough of an AudioContext to see what the engine schedules. */
function fakeAudio() {
  const oscillators: Array<{ frequency: number; start: number; stop: ReturnType<typeof vi.fn> }> = [];
  const gains: Array<{ gain: Record<string, ReturnType<typeof vi.fn> | number> }> = [];
  const context = {
    state: "running",
    currentTime: 0,
    destination: {},
    resume: vi.fn(async () => undefined),
    close: vi.fn(async () => undefined),
    createGain() {
      const node = {
        gain: {
          value: 0,
          setValueAtTime: vi.fn(),
          linearRampToValueAtTime: vi.fn(),
          exponentialRampToValueAtTime: vi.fn(),
          cancelScheduledValues: vi.fn(),
          setTargetAtTime: vi.fn(),
        },
        context,
        connect: vi.fn(),
        disconnect: vi.fn(),
      };
      gains.push(node);
      return node;
    },
    createOscillator() {
      const entry = { frequency: 0, start: -1, stop: vi.fn() };
      oscillators.push(entry);
      return {
        type: "sine",
        frequency: {
          set value(v: number) {
            entry.frequency = v;
          },
        },
        connect: vi.fn(),
        disconnect: vi.fn(),
        start: (at: number) => {
          entry.start = at;
        },
        stop: entry.stop,
        onended: null,
      };
    },
  };
  return { context, oscillators, gains };
}

function memory(initial: Record<string, string> = {}) {
  const map = new Map(Object.entries(initial));
  return createDeviceStorage(() => ({
    getItem: (key) => map.get(key) ?? null,
    setItem: (key, value) => void map.set(key, value),
    removeItem: (key) => void map.delete(key),
  }));
}

describe("tone engine", () => {
  test("plays the tones in sequence, ignores the same sound within 0.15 s, and a new sound cuts the old", () => {
    const audio = fakeAudio();
    const engine = createToneEngine(() => audio.context as unknown as AudioContext);
    engine.configure({ enabled: true, volume: 60, silenced: false });
    engine.unlock();
    engine.play("join");
    expect(audio.oscillators.map((o) => [o.frequency, +o.start.toFixed(2)])).toEqual([
      [523.25, 0.01],
      [783.99, 0.16],
    ]);
    audio.context.currentTime = 0.1;
    engine.play("join");
    expect(audio.oscillators).toHaveLength(2);
    engine.play("leave");
    expect(audio.oscillators).toHaveLength(4);
    // The join voices were stopped for the leave.
    expect(audio.oscillators[0]!.stop).toHaveBeenCalledTimes(2);
    audio.context.currentTime = 0.3;
    engine.play("join");
    expect(audio.oscillators).toHaveLength(6);
  });

  test("silencing stops a playing tone at once and nothing plays at volume 0 or before unlocking", () => {
    const audio = fakeAudio();
    const engine = createToneEngine(() => audio.context as unknown as AudioContext);
    engine.play("join");
    expect(audio.oscillators).toHaveLength(0);
    engine.unlock();
    engine.play("reconnected");
    engine.configure({ enabled: true, volume: 60, silenced: true });
    const master = audio.gains[0]!;
    expect(master.gain["setTargetAtTime"]).toHaveBeenLastCalledWith(0, 0, 0.015);
    for (const oscillator of audio.oscillators) expect(oscillator.stop).toHaveBeenLastCalledWith(0.02);
    engine.configure({ enabled: true, volume: 0, silenced: false });
    engine.play("leave");
    expect(audio.oscillators).toHaveLength(3);
  });
});

describe("notifications", () => {
  test.each([
    [{}, { enabled: true, volume: 60 }],
    [{ "qm-notification-volume": "150" }, { enabled: true, volume: 100 }],
    [{ "qm-notification-volume": " ", "qm-channel-sounds": "false" }, { enabled: false, volume: 60 }],
    [{ "qm-notification-volume": "33.6", "qm-channel-sounds": "no" }, { enabled: true, volume: 34 }],
  ])("stored %j reads as %j", (stored, expected) => {
    expect(readSoundPreferences(memory(stored))).toEqual(expected);
  });

  test("a notice shows for 4.5 s even when muted, and preferences are stored", () => {
    vi.useFakeTimers();
    const storage = memory();
    const engine = { configure: vi.fn(), unlock: vi.fn(), play: vi.fn(), stop: vi.fn(), close: vi.fn() };
    const notes = createNotifications(engine, storage);
    notes.changePreferences({ volume: 0 });
    notes.notify("join", "Боря вошёл в канал");
    expect(notes.getState().notice?.text).toBe("Боря вошёл в канал");
    vi.advanceTimersByTime(4_499);
    expect(notes.getState().notice).not.toBeNull();
    vi.advanceTimersByTime(1);
    expect(notes.getState().notice).toBeNull();
    expect(storage.getItem("qm-notification-volume")).toBe("0");
    expect(storage.getItem("qm-channel-sounds")).toBe("true");
    notes.setSilenced(true);
    expect(engine.configure).toHaveBeenLastCalledWith({ enabled: true, volume: 0, silenced: true });
    vi.useRealTimers();
  });
});
