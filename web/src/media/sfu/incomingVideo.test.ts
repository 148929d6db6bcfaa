// Incoming video quality: the requested size per preset, the adaptive ceiling
// with a fake clock, the statistics label and the preset's storage.
import { describe, expect, test, vi } from "vitest";
import { createDeviceStorage, STORAGE_KEYS } from "../../platform/deviceStorage";
import { createIncomingVideo, QUALITY_TEXTS, type IncomingPublication, type VideoStatistics } from "./incomingVideo";

function setup({ saveData = false, stored = {} as Record<string, string> } = {}) {
  const values = new Map(Object.entries(stored));
  const storage = createDeviceStorage(() => ({
    getItem: (key) => values.get(key) ?? null,
    setItem: (key, value) => void values.set(key, value),
    removeItem: (key) => void values.delete(key),
  }));
  let clock = 1_000;
  const network = { saveData, listeners: new Set<() => void>() };
  const win = new EventTarget();
  const timers: Array<() => void> = [];
  const video = createIncomingVideo({
    storage,
    win: win as unknown as Window,
    connection: () => ({
      saveData: network.saveData,
      addEventListener: (_type: "change", listener: () => void) => void network.listeners.add(listener),
      removeEventListener: (_type: "change", listener: () => void) => void network.listeners.delete(listener),
    }),
    now: () => clock,
    setInterval: (run) => timers.push(run),
    clearInterval: () => undefined,
  });
  const advance = (ms: number) => (clock += ms);
  return { video, values, network, win, timers, advance, now: () => clock };
}

function received(options: { width?: number; height?: number; source?: string; statistics?: VideoStatistics[] } = {}) {
  const publication = {
    isEnabled: true,
    source: options.source ?? "camera",
    dimensions: options.width ? { width: options.width, height: options.height! } : undefined,
    setVideoDimensions: vi.fn(),
  };
  const statistics = [...(options.statistics ?? [])];
  const track = {
    isMuted: false,
    attach: vi.fn((element: HTMLMediaElement) => element),
    detach: vi.fn((element: HTMLMediaElement) => element),
    getReceiverStats: vi.fn(async () => statistics.shift()),
  };
  const stream = { id: `stream-${Math.random()}` } as unknown as MediaStream;
  return { publication, track, stream };
}

const asked = (publication: { setVideoDimensions: ReturnType<typeof vi.fn> }) => publication.setVideoDimensions.mock.lastCall?.[0];

describe("requested size", () => {
  test.each([
    ["auto", false, 1920, 1080, { width: 7680, height: 4320 }],
    ["auto", true, 1920, 1080, { width: 640, height: 360 }],
    ["economy", false, 1920, 1080, { width: 640, height: 360 }],
    ["balanced", false, 1920, 1080, { width: 1280, height: 720 }],
    ["balanced", false, 720, 1280, { width: 720, height: 1280 }],
    ["full", true, 1000, 1000, { width: 4320, height: 4320 }],
    ["nonsense", false, undefined, undefined, { width: 7680, height: 4320 }],
  ])("preset %s, data saving %s, announced %s × %s asks for %j", (preset, saveData, width, height, expected) => {
    const f = setup({ saveData, stored: { [STORAGE_KEYS.incomingVideo]: preset } });
    const { publication, track, stream } = received(width ? { width, height } : {});
    f.video.register(stream, track, publication);
    expect(asked(publication)).toEqual(expected);
  });

  test("a preset change is stored and re-applied to every video; another document and the network information re-apply it too", () => {
    const f = setup();
    const listener = vi.fn();
    f.video.subscribe(listener);
    const undo = f.video.connect();
    const one = received({ width: 1920, height: 1080 });
    const two = received({ width: 1280, height: 720 });
    f.video.register(one.stream, one.track, one.publication);
    const release = f.video.register(two.stream, two.track, two.publication);

    f.video.setPreset("economy");
    expect(f.values.get(STORAGE_KEYS.incomingVideo)).toBe("economy");
    expect(asked(one.publication)).toEqual({ width: 640, height: 360 });
    expect(asked(two.publication)).toEqual({ width: 640, height: 360 });
    expect(f.video.getState()).toEqual({ preset: "economy" });
    expect(listener).toHaveBeenCalledTimes(1);

    release();
    f.values.set(STORAGE_KEYS.incomingVideo, "balanced");
    f.win.dispatchEvent(Object.assign(new Event("storage"), { key: STORAGE_KEYS.incomingVideo, storageArea: null }));
    expect(f.video.currentPreset()).toBe("balanced");
    expect(asked(one.publication)).toEqual({ width: 1280, height: 720 });
    expect(two.publication.setVideoDimensions).toHaveBeenCalledTimes(2);
    expect(listener).toHaveBeenCalledTimes(2);

    f.values.clear();
    f.win.dispatchEvent(Object.assign(new Event("storage"), { key: null, storageArea: null }));
    expect(f.video.currentPreset()).toBe("auto");
    f.network.saveData = true;
    for (const onChange of f.network.listeners) onChange();
    expect(asked(one.publication)).toEqual({ width: 640, height: 360 });
    undo();
    expect(f.network.listeners.size).toBe(0);
  });
});

/** Statistics every 2 s: `packets` received and `lost` per sample, `frames` decoded and `dropped`. */
function series(
  f: ReturnType<typeof setup>,
  sample: { packets: number; lost?: number; frames: number; dropped?: number; width?: number; height?: number },
  every = 2_000,
) {
  let previous: VideoStatistics | null = null;
  let totals = { packetsReceived: 0, packetsLost: 0, framesDecoded: 0, framesDropped: 0 };
  return (change: Partial<typeof sample> = {}) => {
    const s = { ...sample, ...change };
    totals = {
      packetsReceived: totals.packetsReceived + s.packets,
      packetsLost: totals.packetsLost + (s.lost ?? 0),
      framesDecoded: totals.framesDecoded + s.frames,
      framesDropped: totals.framesDropped + (s.dropped ?? 0),
    };
    f.advance(every);
    const current: VideoStatistics = { timestamp: f.now(), streamId: "s1", frameWidth: s.width, frameHeight: s.height, ...totals };
    const result = [current, previous] as const;
    previous = current;
    return result;
  };
}

describe("adaptive ceiling", () => {
  test("two poor samples in a row step down at once, never below the camera's floor", () => {
    const f = setup();
    const { publication, track, stream } = received({ width: 1920, height: 1080 });
    f.video.register(stream, track, publication);
    const next = series(f, { packets: 100, frames: 60, width: 1920, height: 1080 });
    f.video.sample(stream, ...next());
    const lossy = { packets: 80, lost: 20 };
    f.video.sample(stream, ...next(lossy));
    expect(f.video.entryOf(stream)!.ceiling).toBe(4320);
    f.video.sample(stream, ...next(lossy));
    expect(f.video.entryOf(stream)!.ceiling).toBe(720);
    expect(asked(publication)).toEqual({ width: 1280, height: 720 });

    // The counts restart after a step: one more poor sample is not enough.
    f.video.sample(stream, ...next({ ...lossy, width: 1280, height: 720 }));
    expect(f.video.entryOf(stream)!.ceiling).toBe(720);
    f.video.sample(stream, ...next({ ...lossy, width: 1280, height: 720 }));
    expect(f.video.entryOf(stream)!.ceiling).toBe(360);
    // Heavy dropping, then a stall (packets but no decoded frame).
    f.video.sample(stream, ...next({ packets: 100, frames: 10, dropped: 10, width: 640, height: 360 }));
    f.video.sample(stream, ...next({ packets: 100, frames: 0, width: 640, height: 360 }));
    expect(f.video.entryOf(stream)!.ceiling).toBe(180);
    f.video.sample(stream, ...next({ packets: 100, frames: 0, width: 320, height: 180 }));
    f.video.sample(stream, ...next({ packets: 100, frames: 0, width: 320, height: 180 }));
    expect(f.video.entryOf(stream)!.ceiling).toBe(180);
  });

  test("a screen share stops at 360; loss at or below 8 % or below 20 packets is not poor", () => {
    const f = setup();
    const { publication, track, stream } = received({ width: 1920, height: 1080, source: "screen_share" });
    f.video.register(stream, track, publication);
    const next = series(f, { packets: 100, frames: 30, width: 640, height: 360 });
    f.video.sample(stream, ...next());
    for (let i = 0; i < 4; i += 1) f.video.sample(stream, ...next({ packets: 92, lost: 8 }));
    for (let i = 0; i < 4; i += 1) f.video.sample(stream, ...next({ packets: 10, lost: 9 }));
    expect(f.video.entryOf(stream)!.ceiling).toBe(4320);
    f.video.sample(stream, ...next({ packets: 50, lost: 50 }));
    f.video.sample(stream, ...next({ packets: 50, lost: 50 }));
    expect(f.video.entryOf(stream)!.ceiling).toBe(360);
  });

  test("climbing back needs twenty healthy samples and forty seconds since the last change, one step at a time", () => {
    const f = setup();
    const { publication, track, stream } = received({ width: 1920, height: 1080 });
    f.video.register(stream, track, publication);
    const next = series(f, { packets: 100, frames: 30, width: 320, height: 180 });
    f.video.sample(stream, ...next());
    f.video.sample(stream, ...next({ packets: 50, lost: 50 }));
    f.video.sample(stream, ...next({ packets: 50, lost: 50 }));
    const entry = f.video.entryOf(stream)!;
    expect(entry.ceiling).toBe(180);
    const steppedAt = f.now();

    for (let i = 0; i < 19; i += 1) f.video.sample(stream, ...next());
    expect(entry.ceiling).toBe(180);
    expect(f.now() - steppedAt).toBe(38_000);
    f.video.sample(stream, ...next());
    // Twenty healthy samples, but only 40 s since the change at the twentieth: now it climbs.
    expect(entry.ceiling).toBe(360);
    expect(asked(publication)).toEqual({ width: 640, height: 360 });
    expect(entry.changedAt).toBe(f.now());

    // Twenty more healthy samples take another 40 s.
    for (let i = 0; i < 19; i += 1) f.video.sample(stream, ...next());
    expect(entry.ceiling).toBe(360);
    f.video.sample(stream, ...next());
    expect(entry.ceiling).toBe(720);
    for (let i = 0; i < 20; i += 1) f.video.sample(stream, ...next());
    expect(entry.ceiling).toBe(4320);
  });

  test("with faster samples, twenty healthy ones still wait for forty seconds since the change", () => {
    const f = setup();
    const { publication, track, stream } = received();
    f.video.register(stream, track, publication);
    const next = series(f, { packets: 50, frames: 15, width: 1280, height: 720 }, 1_000);
    f.video.sample(stream, ...next());
    f.video.sample(stream, ...next({ packets: 30, lost: 30 }));
    f.video.sample(stream, ...next({ packets: 30, lost: 30 }));
    const entry = f.video.entryOf(stream)!;
    expect(entry.ceiling).toBe(360);
    for (let i = 0; i < 39; i += 1) f.video.sample(stream, ...next());
    expect(entry.ceiling).toBe(360);
    f.video.sample(stream, ...next());
    expect(entry.ceiling).toBe(720);
  });

  test("a healthy streak is broken by a middling sample; a long time alone does not raise", () => {
    const f = setup();
    const { publication, track, stream } = received();
    f.video.register(stream, track, publication);
    const entry = f.video.entryOf(stream)!;
    entry.ceiling = 360;
    const next = series(f, { packets: 100, frames: 30 });
    f.video.sample(stream, ...next());
    f.advance(60_000);
    for (let i = 0; i < 10; i += 1) f.video.sample(stream, ...next());
    f.video.sample(stream, ...next({ packets: 97, lost: 3 }));
    for (let i = 0; i < 19; i += 1) f.video.sample(stream, ...next());
    expect(entry.ceiling).toBe(360);
    f.video.sample(stream, ...next());
    expect(entry.ceiling).toBe(720);
  });

  test.each([
    ["samples closer than 500 ms reset the counts", (current: VideoStatistics) => ({ ...current, timestamp: current.timestamp - 1_600 }), 0],
    ["samples more than 10 s apart reset the counts", (current: VideoStatistics) => ({ ...current, timestamp: current.timestamp + 9_000 }), 0],
    ["restarted counters reset the counts", (current: VideoStatistics) => ({ ...current, framesDecoded: 0 }), 0],
    ["another stream id is no sample at all", (current: VideoStatistics) => ({ ...current, streamId: "s2" }), 1],
  ])("%s", (_case, bend, poor) => {
    const f = setup();
    const { publication, track, stream } = received();
    f.video.register(stream, track, publication);
    const next = series(f, { packets: 100, frames: 30, width: 1280, height: 720 });
    f.video.sample(stream, ...next());
    f.video.sample(stream, ...next({ packets: 50, lost: 50 }));
    const [current, previous] = next({ packets: 50, lost: 50 });
    f.video.sample(stream, bend(current), previous);
    expect(f.video.entryOf(stream)!).toMatchObject({ ceiling: 4320, poor });
  });

  test("a paused video resets the counts and reads as paused", () => {
    const f = setup();
    const { publication, track, stream } = received();
    f.video.register(stream, track, publication);
    const next = series(f, { packets: 100, frames: 30, width: 1280, height: 720 });
    f.video.sample(stream, ...next());
    f.video.sample(stream, ...next({ packets: 50, lost: 50 }));
    expect(f.video.isPaused(stream)).toBe(false);
    (publication as { isEnabled: boolean }).isEnabled = false;
    expect(f.video.isPaused(stream)).toBe(true);
    f.video.sample(stream, ...next({ packets: 50, lost: 50 }));
    (publication as { isEnabled: boolean }).isEnabled = true;
    f.video.sample(stream, ...next({ packets: 50, lost: 50 }));
    expect(f.video.entryOf(stream)!.ceiling).toBe(4320);
    track.isMuted = true;
    expect(f.video.isPaused(stream)).toBe(true);
    expect(f.video.isPaused({} as MediaStream)).toBe(false);
  });
});

describe("statistics label", () => {
  const stats = (patch: Partial<VideoStatistics>): VideoStatistics => ({
    timestamp: 10_000,
    streamId: "s1",
    framesDecoded: 0,
    framesDropped: 0,
    packetsReceived: 0,
    packetsLost: 0,
    bytesReceived: 0,
    ...patch,
  });

  test("size, frame rate and the tooltip with the adaptive ceiling", () => {
    const f = setup();
    const { publication, track, stream } = received();
    f.video.register(stream, track, publication);
    const previous = stats({ framesDecoded: 100, bytesReceived: 1_000_000, packetsReceived: 1_000, packetsLost: 10 });
    const current = stats({
      timestamp: 12_000,
      framesDecoded: 159,
      bytesReceived: 1_500_000,
      packetsReceived: 1_190,
      packetsLost: 20,
      jitter: 0.0123,
      frameWidth: 1280,
      frameHeight: 720,
    });
    expect(f.video.label(stream, current, previous)).toEqual({
      text: "1280×720 · 30 FPS",
      title: "Получено: 2.00 Мбит/с · потери 5.0% · джиттер 12 мс. Это статистика этого видео, не скорость интернет-тарифа.",
    });
    f.video.entryOf(stream)!.ceiling = 720;
    expect(f.video.label(stream, current, previous).title).toBe(
      "Получено: 2.00 Мбит/с · потери 5.0% · джиттер 12 мс. Адаптивный предел: 720p. Это статистика этого видео, не скорость интернет-тарифа.",
    );
  });

  test("the first sample, a paused video and an unknown size", () => {
    const f = setup();
    const { publication, track, stream } = received();
    f.video.register(stream, track, publication);
    const first = stats({ frameWidth: 640, frameHeight: 360, framesDecoded: 10 });
    expect(f.video.label(stream, first, null)).toEqual({ text: "640×360", title: QUALITY_TEXTS.noStatistics });
    expect(f.video.label(stream, stats({ timestamp: 12_000 }), stats({}))).toMatchObject({ text: "Подбираем качество…" });
    (publication as { isEnabled: boolean }).isEnabled = false;
    expect(f.video.label(stream, first, null).text).toBe("Видео вне экрана — пауза");
  });

  test("the viewer's poll: at once, then on the timer, skipping while a poll runs, and attaching through the track", async () => {
    const f = setup();
    const first = stats({ timestamp: 1_000, frameWidth: 640, frameHeight: 360 });
    const second = stats({ timestamp: 3_000, frameWidth: 640, frameHeight: 360, framesDecoded: 60, bytesReceived: 250_000 });
    const { publication, track, stream } = received({ statistics: [first, second] });
    f.video.register(stream, track, publication as IncomingPublication);
    const labels: string[] = [];
    const stop = f.video.watchStatistics(stream, (label) => labels.push(label.text))!;
    await vi.waitFor(() => expect(labels).toEqual(["640×360"]));
    f.timers[0]!();
    await vi.waitFor(() => expect(labels).toEqual(["640×360", "640×360 · 30 FPS"]));
    stop();
    f.timers[0]!();
    await Promise.resolve();
    expect(track.getReceiverStats).toHaveBeenCalledTimes(2);

    const element = { srcObject: null } as unknown as HTMLVideoElement;
    const detach = f.video.attach(stream, element);
    expect(track.attach).toHaveBeenCalledWith(element);
    detach();
    expect(track.detach).toHaveBeenCalledWith(element);

    const plain = { id: "mesh" } as unknown as MediaStream;
    expect(f.video.watchStatistics(plain, () => undefined)).toBeNull();
    const undo = f.video.attach(plain, element);
    expect(element.srcObject).toBe(plain);
    undo();
    expect(element.srcObject).toBeNull();
  });
});
