import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { AudioContextLike } from "./sharedAudio";
import { SPEAKING_HOLD_MS, SPEAKING_POLL_MS, watchSpeaking } from "./speaking";

/** A stream whose analyser reads a steady level the test sets; counts its reads. */
function fakeVoice() {
  const track = { readyState: "live", enabled: true, muted: false };
  const voice = {
    level: 0,
    reads: 0,
    track,
    stream: { getAudioTracks: () => [track] } as unknown as MediaStream,
    context: {
      state: "running",
      resume: async () => undefined,
      close: async () => undefined,
      createMediaStreamSource: () => ({ connect: () => undefined, disconnect: () => undefined }),
      createAnalyser: () => ({
        fftSize: 2048,
        getFloatTimeDomainData(samples: Float32Array) {
          voice.reads += 1;
          samples.fill(voice.level);
        },
        disconnect: () => undefined,
      }),
    } as unknown as AudioContextLike,
  };
  return voice;
}

function watch(voice: ReturnType<typeof fakeVoice>) {
  const changes: boolean[] = [];
  const stop = watchSpeaking(voice.stream, (speaking) => changes.push(speaking), () => Date.now(), () => voice.context);
  return { changes, stop };
}

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

describe("speaking detector", () => {
  test("starts above the start level, a lower level keeps it, and it ends a hold after the voice", () => {
    const voice = fakeVoice();
    voice.level = 0.015; // between the keep and the start levels: not enough to start
    const { changes, stop } = watch(voice);
    vi.advanceTimersByTime(SPEAKING_POLL_MS * 4);
    expect(changes).toEqual([]);

    voice.level = 0.03;
    vi.advanceTimersByTime(SPEAKING_POLL_MS);
    expect(changes).toEqual([true]);
    voice.level = 0.015; // enough to keep
    vi.advanceTimersByTime(SPEAKING_HOLD_MS * 2);
    expect(changes).toEqual([true]);

    voice.level = 0;
    vi.advanceTimersByTime(SPEAKING_HOLD_MS - SPEAKING_POLL_MS);
    expect(changes).toEqual([true]);
    vi.advanceTimersByTime(SPEAKING_POLL_MS * 2);
    expect(changes).toEqual([true, false]);
    stop();
  });

  test("a muted or disabled track is not read and stops speaking after the hold", () => {
    const voice = fakeVoice();
    voice.level = 0.05;
    const { changes, stop } = watch(voice);
    expect(changes).toEqual([true]);
    voice.track.enabled = false;
    const reads = voice.reads;
    vi.advanceTimersByTime(SPEAKING_HOLD_MS + SPEAKING_POLL_MS);
    expect(voice.reads).toBe(reads);
    expect(changes).toEqual([true, false]);
    stop();
  });

  test("one timer polls every watched stream each period; the last stop ends it", () => {
    const first = fakeVoice();
    const second = fakeVoice();
    const a = watch(first);
    const b = watch(second);
    expect(vi.getTimerCount()).toBe(1);
    const before = [first.reads, second.reads];
    vi.advanceTimersByTime(SPEAKING_POLL_MS * 3);
    expect([first.reads - before[0]!, second.reads - before[1]!]).toEqual([3, 3]);

    a.stop();
    expect(vi.getTimerCount()).toBe(1);
    const firstReads = first.reads;
    vi.advanceTimersByTime(SPEAKING_POLL_MS * 2);
    expect(first.reads).toBe(firstReads);
    expect(second.reads - before[1]!).toBe(5);

    b.stop();
    expect(vi.getTimerCount()).toBe(0);
    // A new watch starts the timer again.
    const c = watch(fakeVoice());
    expect(vi.getTimerCount()).toBe(1);
    c.stop();
  });
});
