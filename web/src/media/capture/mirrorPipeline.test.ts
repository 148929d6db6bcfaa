import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { createMirrorPipeline, MIRROR_TEXTS, MIRROR_WAIT_MS } from "./mirrorPipeline";

// The pipeline's page elements, played by hand: a hidden video that the test
// lets start and load, and a canvas whose captured stream is the output.

class FakeTrack {
  readyState: "live" | "ended" = "live";
  private listeners = new Set<() => void>();
  stop = vi.fn(() => {
    this.readyState = "ended";
  });
  addEventListener(_type: string, listener: () => void) {
    this.listeners.add(listener);
  }
  removeEventListener(_type: string, listener: () => void) {
    this.listeners.delete(listener);
  }
  getSettings() {
    return { frameRate: 30 };
  }
  end() {
    this.readyState = "ended";
    for (const listener of [...this.listeners]) listener();
  }
}

const streamOf = (tracks: FakeTrack[]) => ({ getVideoTracks: () => tracks, getTracks: () => tracks }) as unknown as MediaStream;

class FakeVideo {
  muted = false;
  playsInline = false;
  style = { cssText: "" };
  srcObject: MediaStream | null = null;
  readyState = 0;
  videoWidth = 0;
  videoHeight = 0;
  attached = false;
  playing = vi.fn<() => Promise<void>>(async () => undefined);
  pause = vi.fn();
  private listeners = new Map<string, Set<() => void>>();
  frameCallbacks = new Map<number, () => void>();
  private nextHandle = 1;
  setAttribute() {}
  play() {
    return this.playing();
  }
  remove() {
    this.attached = false;
  }
  addEventListener(type: string, listener: () => void) {
    this.listeners.set(type, (this.listeners.get(type) ?? new Set()).add(listener));
  }
  removeEventListener(type: string, listener: () => void) {
    this.listeners.get(type)?.delete(listener);
  }
  requestVideoFrameCallback(callback: () => void) {
    const handle = this.nextHandle++;
    this.frameCallbacks.set(handle, callback);
    return handle;
  }
  cancelVideoFrameCallback = vi.fn((handle: number) => void this.frameCallbacks.delete(handle));
  /** The first frame arrives. */
  load(width = 640, height = 480) {
    this.readyState = 2;
    this.videoWidth = width;
    this.videoHeight = height;
    for (const listener of [...(this.listeners.get("loadeddata") ?? [])]) listener();
  }
}

class FakeCanvas {
  width = 0;
  height = 0;
  drawing = { setTransform: vi.fn(), drawImage: vi.fn() };
  supported = true;
  outputTracks = [new FakeTrack()];
  getContext() {
    return this.supported ? this.drawing : null;
  }
  captureStream() {
    return streamOf(this.outputTracks);
  }
}

let video: FakeVideo;
let canvas: FakeCanvas;

beforeEach(() => {
  vi.useFakeTimers();
  video = new FakeVideo();
  canvas = new FakeCanvas();
  vi.stubGlobal("HTMLMediaElement", { HAVE_CURRENT_DATA: 2 });
  vi.stubGlobal("document", {
    createElement: (tag: string) => (tag === "video" ? video : canvas),
    body: {
      append: (element: FakeVideo) => {
        element.attached = true;
      },
    },
  });
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("the mirror pipeline", () => {
  test("without mirroring the camera itself is sent and nothing is built", async () => {
    const camera = streamOf([new FakeTrack()]);
    const made = await createMirrorPipeline(camera, false);
    expect(made.stream).toBe(camera);
    expect(video.attached).toBe(false);
  });

  test("draws every frame flipped onto the canvas and sends the canvas; dispose takes it all down", async () => {
    const camera = streamOf([new FakeTrack()]);
    const building = createMirrorPipeline(camera, true);
    await vi.waitFor(() => expect(video.playing).toHaveBeenCalled());
    expect(video).toMatchObject({ muted: true, playsInline: true, srcObject: camera, attached: true });
    video.load(640, 480);
    const made = await building;

    expect(made.stream.getVideoTracks()).toEqual(canvas.outputTracks);
    expect(canvas).toMatchObject({ width: 640, height: 480 });
    expect(canvas.drawing.setTransform).toHaveBeenLastCalledWith(-1, 0, 0, 1, 640, 0);
    expect(canvas.drawing.drawImage).toHaveBeenLastCalledWith(video, 0, 0, 640, 480);
    // The next frame is drawn again, at its new size.
    video.videoWidth = 320;
    video.videoHeight = 240;
    [...video.frameCallbacks.values()].at(-1)!();
    expect(canvas.drawing.setTransform).toHaveBeenLastCalledWith(-1, 0, 0, 1, 320, 0);
    expect(canvas).toMatchObject({ width: 320, height: 240 });

    made.dispose();
    expect(canvas.outputTracks[0]!.stop).toHaveBeenCalled();
    expect(video.pause).toHaveBeenCalled();
    expect(video).toMatchObject({ srcObject: null, attached: false });
    expect(video.cancelVideoFrameCallback).toHaveBeenCalled();
  });

  test.each<[string, (camera: FakeTrack) => void, string]>([
    ["a browser without a 2D canvas", () => (canvas.supported = false), MIRROR_TEXTS.unsupported],
    ["a camera that ended before", (camera) => camera.end(), MIRROR_TEXTS.endedEarly],
    ["playback that never starts", () => video.playing.mockReturnValue(new Promise(() => undefined)), MIRROR_TEXTS.noPlayback],
    ["a camera that sends no frame", () => undefined, MIRROR_TEXTS.noFrames],
    ["a canvas stream without a track", () => (canvas.outputTracks = []), MIRROR_TEXTS.noTrack],
  ])("%s fails with its text and leaves nothing behind", async (_label, arrange, text) => {
    const track = new FakeTrack();
    arrange(track);
    const building = createMirrorPipeline(streamOf([track]), true);
    const outcome = expect(building).rejects.toThrow(text);
    if (text === MIRROR_TEXTS.noTrack) video.load();
    await vi.advanceTimersByTimeAsync(MIRROR_WAIT_MS * 2 + 100);
    await outcome;
    expect(video).toMatchObject({ srcObject: null, attached: false });
    expect(vi.getTimerCount()).toBe(0);
  });

  test("a camera that ends while the first frame is awaited fails at once", async () => {
    const track = new FakeTrack();
    const building = createMirrorPipeline(streamOf([track]), true);
    const outcome = expect(building).rejects.toThrow(MIRROR_TEXTS.endedEarly);
    await vi.waitFor(() => expect(video.playing).toHaveBeenCalled());
    await vi.advanceTimersByTimeAsync(1_000);
    track.end();
    await outcome;
    expect(vi.getTimerCount()).toBe(0);
  });
});
