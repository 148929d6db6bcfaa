import { beforeEach, describe, expect, test, vi } from "vitest";
import { CAMERA_TEXTS, createCamera, requestFreshVideo, type CameraSessionPart } from "./camera";
import { STORAGE_KEYS } from "../../platform/deviceStorage";
import { createMirrorPipeline, type MirrorPipeline } from "./mirrorPipeline";
import type { MediaMode } from "../types";
import { FakeSocket } from "../../testing/testSocket";
import { answerTo, fakeRoomSession, fakeStream, FakeTrack, memoryStorage, named } from "./fakeCapture";
import { deferred } from "../../testing/deferred";

// The mirrored picture needs a canvas; here a mirrored pipeline is a fresh
// stream of its own, and an unmirrored one is the camera itself, as in the app.
vi.mock("./mirrorPipeline", () => ({ createMirrorPipeline: vi.fn() }));

function cameraStream(deviceId = "cam-1") {
  const track = new FakeTrack("video", deviceId, "Камера");
  return { stream: fakeStream([track]), track };
}

/** Arranges a capture that fails before any stream exists. */
const captureFails = (error: unknown) => (f: Fixture) => {
  f.media.getUserMedia.mockRejectedValueOnce(error);
  return null;
};

/** Arranges a camera that refuses the constraints; returns its track. */
const refusesConstraints = (f: Fixture) => {
  const { stream, track } = cameraStream();
  track.applyConstraints.mockRejectedValueOnce(named("OverconstrainedError", "frameRate"));
  f.media.getUserMedia.mockResolvedValueOnce(stream);
  return track;
};

/** Arranges a capture whose stream has sound only; returns its track. */
const soundOnly = (f: Fixture) => {
  const sound = new FakeTrack("audio");
  f.media.getUserMedia.mockResolvedValueOnce(fakeStream([sound]));
  return sound;
};

let pipelines: Array<MirrorPipeline & { dispose: ReturnType<typeof vi.fn> }>;

beforeEach(() => {
  pipelines = [];
  vi.mocked(createMirrorPipeline).mockReset();
  vi.mocked(createMirrorPipeline).mockImplementation(async (camera, mirror) => {
    if (!mirror) return { stream: camera, dispose: () => undefined };
    const made = { stream: fakeStream([new FakeTrack("video")]), dispose: vi.fn() };
    pipelines.push(made);
    return made;
  });
});

interface SetupOptions {
  secure?: boolean;
  supported?: boolean;
  mediaMode?: MediaMode;
  stored?: Record<string, string>;
}

function setup({ secure = true, supported = true, mediaMode = "mesh", stored = {} }: SetupOptions = {}) {
  const { storage, values } = memoryStorage(stored);
  const { room, errors, session: roomSession, tearDown } = fakeRoomSession(mediaMode);
  const session = { ...roomSession, announceCamera: vi.fn() };
  const mesh = {
    applyLimits: vi.fn(async (_kind: "camera" | "screen") => undefined),
    renegotiate: vi.fn(),
    has: (id: string) => room.peers.includes(id),
  };
  const media = {
    getUserMedia: vi.fn(async (_constraints: MediaStreamConstraints) => cameraStream().stream),
    enumerateDevices: vi.fn(async () => [
      { kind: "videoinput", deviceId: "cam-1", label: "Встроенная" },
      { kind: "videoinput", deviceId: "cam-2", label: "USB" },
      { kind: "audioinput", deviceId: "mic-1", label: "Микрофон" },
    ]),
  };
  const socket = new FakeSocket();
  const screen = { sharing: false, applyLimits: vi.fn(async () => undefined) };
  const camera = createCamera({
    session: session as unknown as CameraSessionPart,
    socket,
    mesh,
    screen: () => ({ isSharing: () => screen.sharing, applyLimits: screen.applyLimits }),
    storage,
    media: () => (supported ? (media as unknown as MediaDevices) : undefined),
    secure: () => secure,
  });
  const stop = camera.start();
  /** Plays a viewer's "media:refresh" and waits for the answer. */
  const refresh = (payload: unknown) => answerTo(socket, "media:refresh", payload);
  /** Turns the camera on with `first` as the captured stream. */
  async function turnOn(first = cameraStream()) {
    media.getUserMedia.mockResolvedValueOnce(first.stream);
    await camera.toggle();
    expect(camera.getState().on).toBe(true);
    return first;
  }
  const leave = tearDown;
  return { camera, session, mesh, screen, media, socket, room, errors, values, stop, refresh, turnOn, leave };
}

type Fixture = ReturnType<typeof setup>;

test.each([
  [{}, { resolution: "1280", fps: "30", bitrate: "1500", mirror: "false" }],
  [
    { [STORAGE_KEYS.cameraResolution]: "1920", [STORAGE_KEYS.cameraFps]: "24", [STORAGE_KEYS.cameraBitrate]: "99999", [STORAGE_KEYS.mirrorCamera]: "true" },
    { resolution: "1920", fps: "24", bitrate: "40000", mirror: "true" },
  ],
  [{ [STORAGE_KEYS.cameraFps]: "fast", [STORAGE_KEYS.mirrorCamera]: "yes" }, { resolution: "1280", fps: "fast", bitrate: "1500", mirror: "false" }],
])("at start the camera settings %j are written back as read: %j", (stored, written) => {
  const f = setup({ stored });
  expect({
    resolution: f.values.get(STORAGE_KEYS.cameraResolution),
    fps: f.values.get(STORAGE_KEYS.cameraFps),
    bitrate: f.values.get(STORAGE_KEYS.cameraBitrate),
    mirror: f.values.get(STORAGE_KEYS.mirrorCamera),
  }).toEqual(written);
  expect(f.camera.getState().mirror).toBe(written.mirror === "true");
});

describe("turning the camera on and off", () => {
  test("the captured track is sent with its limits, announced, and stopped again when turned off", async () => {
    const f = setup({ stored: { [STORAGE_KEYS.cameraDevice]: "cam-2", [STORAGE_KEYS.cameraFps]: "24" } });
    const { stream, track } = await f.turnOn(cameraStream("cam-2"));

    expect(f.media.getUserMedia).toHaveBeenCalledWith({
      video: { width: { ideal: 1280 }, height: { ideal: 720 }, frameRate: { ideal: 24 }, deviceId: { exact: "cam-2" } },
      audio: false,
    });
    expect(f.camera.getState()).toMatchObject({ on: true, busy: false, stream, sent: stream });
    expect(f.camera.getState().devices).toEqual([
      { deviceId: "cam-1", label: "Встроенная" },
      { deviceId: "cam-2", label: "USB" },
    ]);
    expect(f.camera.getState().snapshot).toMatchObject({ deviceId: "cam-2", current: { width: 1280, height: 720, frameRate: 30 } });
    expect(f.session.sendTrack).toHaveBeenLastCalledWith("camera", track);
    expect(f.mesh.applyLimits).toHaveBeenCalledWith("camera");
    expect(f.session.announceCamera).toHaveBeenLastCalledWith(true);
    expect(f.errors).toEqual([]);

    await f.camera.toggle();
    expect(track.stop).toHaveBeenCalled();
    expect(f.camera.getState()).toMatchObject({ on: false, busy: false, stream: null, sent: null });
    expect(f.session.sendTrack).toHaveBeenLastCalledWith("camera", null);
    expect(f.session.announceCamera).toHaveBeenLastCalledWith(false);
  });

  test("on the media server the limits go to the session in bit/s", async () => {
    const f = setup({ mediaMode: "sfu", stored: { [STORAGE_KEYS.cameraBitrate]: "2500", [STORAGE_KEYS.cameraFps]: "auto" } });
    await f.turnOn();
    expect(f.session.setMediaQuality).toHaveBeenCalledWith("camera", { maxBitrate: 2_500_000, maxFramerate: null });
    expect(f.mesh.applyLimits).not.toHaveBeenCalled();
  });

  test("a stored camera that is no longer listed falls back to the system camera", async () => {
    const f = setup({ stored: { [STORAGE_KEYS.cameraDevice]: "cam-gone" } });
    await f.turnOn();
    expect(f.camera.getState().settings.device).toBe("");
    expect(f.values.get(STORAGE_KEYS.cameraDevice)).toBe("");
  });

  test.each<[string, SetupOptions, (f: Fixture) => unknown, string]>([
    ["a page without a secure context", { secure: false }, () => undefined, CAMERA_TEXTS.needsHttps],
    ["a browser without camera support", { supported: false }, () => undefined, CAMERA_TEXTS.needsHttps],
    ["refused permission", {}, captureFails(named("NotAllowedError", "Permission denied")), CAMERA_TEXTS.denied],
    [
      "a device error",
      {},
      captureFails(named("NotReadableError", "Could not start video source")),
      CAMERA_TEXTS.failedPrefix + "Could not start video source",
    ],
    ["an error without a message", {}, captureFails(new Error()), CAMERA_TEXTS.failed],
    ["a plain string", {}, captureFails("устройство занято"), CAMERA_TEXTS.failedPrefix + "устройство занято"],
    ["a camera that refuses the constraints", {}, refusesConstraints, CAMERA_TEXTS.failedPrefix + "frameRate"],
    [
      "a session that cannot send yet",
      {},
      (f) => f.session.sendTrack.mockRejectedValueOnce(new Error("нет соединения")),
      CAMERA_TEXTS.failedPrefix + "нет соединения",
    ],
  ])("%s leaves the camera off with its text", async (_label, options, arrange, text) => {
    const f = setup(options);
    const made = arrange(f);
    await f.camera.toggle();
    expect(f.errors).toEqual([text]);
    if (made instanceof FakeTrack) expect(made.stop).toHaveBeenCalled();
    expect(f.camera.getState()).toMatchObject({ on: false, busy: false, stream: null, sent: null });
    expect(f.session.announceCamera).not.toHaveBeenCalledWith(true);
  });

  test("a stream without a video track is stopped and reported", async () => {
    const f = setup();
    const sound = soundOnly(f);
    await f.camera.toggle();
    expect(f.errors).toEqual([CAMERA_TEXTS.failedPrefix + CAMERA_TEXTS.noTrack]);
    expect(sound.stop).toHaveBeenCalled();
    expect(f.session.sendTrack).not.toHaveBeenCalled();
  });

  test("a track sent and then refused is stopped, and the camera announced off", async () => {
    const f = setup();
    const { stream, track } = cameraStream();
    f.media.getUserMedia.mockResolvedValueOnce(stream);
    f.session.sendTrack.mockRejectedValueOnce(new Error("нет соединения"));
    await f.camera.toggle();
    expect(track.stop).toHaveBeenCalled();
    expect(f.session.announceCamera).toHaveBeenLastCalledWith(false);
  });

  test("outside a room the camera stays untouched", async () => {
    const f = setup();
    f.room.joined = false;
    await f.camera.toggle();
    await f.camera.openCheck();
    expect(f.media.getUserMedia).not.toHaveBeenCalled();
    expect(f.camera.getState().check.open).toBe(false);
  });

  test("a second press while the camera starts asks for nothing more", async () => {
    const f = setup();
    const prompt = deferred<MediaStream>();
    f.media.getUserMedia.mockReturnValueOnce(prompt.promise);
    const starting = f.camera.toggle();
    expect(f.camera.getState().busy).toBe(true);
    await f.camera.toggle();
    prompt.resolve(cameraStream().stream);
    await starting;
    expect(f.media.getUserMedia).toHaveBeenCalledTimes(1);
    expect(f.camera.getState()).toMatchObject({ on: true, busy: false });
  });

  test("leaving the room while the prompt is open stops the late stream", async () => {
    const f = setup();
    const prompt = deferred<MediaStream>();
    f.media.getUserMedia.mockReturnValueOnce(prompt.promise);
    const starting = f.camera.toggle();
    f.leave();
    const { stream, track } = cameraStream();
    prompt.resolve(stream);
    await starting;
    expect(track.stop).toHaveBeenCalled();
    expect(f.camera.getState()).toMatchObject({ on: false, stream: null });
    expect(f.session.sendTrack).not.toHaveBeenCalled();
    expect(f.errors).toEqual([]);
  });

  test("a camera that goes away is unpublished; a failed unpublish is reported", async () => {
    const f = setup();
    const { track } = await f.turnOn();
    f.session.sendTrack.mockRejectedValueOnce(new Error("нет соединения"));
    track.end();
    expect(f.camera.getState()).toMatchObject({ on: false, stream: null, sent: null });
    expect(f.session.announceCamera).toHaveBeenLastCalledWith(false);
    expect(f.session.sendTrack).toHaveBeenLastCalledWith("camera", null);
    await vi.waitFor(() => expect(f.errors).toEqual([CAMERA_TEXTS.unpublish]));
  });

  test("leaving the room stops the camera and the check", async () => {
    const f = setup();
    const { track } = await f.turnOn();
    const check = cameraStream();
    f.media.getUserMedia.mockResolvedValueOnce(check.stream);
    await f.camera.openCheck();
    f.leave();
    expect(track.stop).toHaveBeenCalled();
    expect(check.track.stop).toHaveBeenCalled();
    expect(f.camera.getState()).toMatchObject({ on: false, busy: false, stream: null, check: { open: false, stream: null } });
  });
});

describe("bitrate limits that fail", () => {
  test.each([
    ["start", new Error("sender gone"), CAMERA_TEXTS.limitsPrefix + "sender gone"],
    ["start", new Error(), CAMERA_TEXTS.limits],
    ["restart", new Error("sender gone"), CAMERA_TEXTS.restartLimitsPrefix + "sender gone"],
    ["restart", new Error(), CAMERA_TEXTS.restartLimits],
  ] as const)("after a %s (%o) keep the camera on and say so", async (path, error, text) => {
    const f = setup();
    if (path === "restart") await f.turnOn();
    const next = cameraStream();
    f.media.getUserMedia.mockResolvedValueOnce(next.stream);
    f.mesh.applyLimits.mockRejectedValueOnce(error);
    if (path === "start") await f.camera.toggle();
    else await f.camera.restart();
    expect(f.errors).toEqual([text]);
    expect(f.camera.getState()).toMatchObject({ on: true, busy: false, stream: next.stream });
    expect(next.track.stop).not.toHaveBeenCalled();
  });
});

describe("a running screen share", () => {
  test.each([
    ["start", undefined, []],
    ["restart", undefined, []],
    ["start", new Error("sender gone"), [CAMERA_TEXTS.screenLimitsPrefix + "sender gone"]],
    ["start", new Error(), [CAMERA_TEXTS.screenLimits]],
    ["restart", new Error("sender gone"), [CAMERA_TEXTS.restartScreenLimitsPrefix + "sender gone"]],
    ["restart", new Error(), [CAMERA_TEXTS.restartScreenLimits]],
  ] as const)("gets its limits again after a camera %s (failure %o)", async (path, failure, errors) => {
    const f = setup();
    f.screen.sharing = true;
    if (path === "restart") await f.turnOn();
    f.screen.applyLimits.mockClear();
    if (failure) f.screen.applyLimits.mockRejectedValueOnce(failure);
    f.media.getUserMedia.mockResolvedValueOnce(cameraStream().stream);
    if (path === "start") await f.camera.toggle();
    else await f.camera.restart();
    expect(f.screen.applyLimits).toHaveBeenCalledTimes(1);
    expect(f.errors).toEqual(errors);
    expect(f.camera.getState()).toMatchObject({ on: true, busy: false });
  });

  test("without a share the screen limits are left alone", async () => {
    const f = setup();
    await f.turnOn();
    expect(f.screen.applyLimits).not.toHaveBeenCalled();
  });
});

describe("restarting the camera", () => {
  test("the new capture is sent before the old one stops", async () => {
    const f = setup();
    const old = await f.turnOn();
    const next = cameraStream("cam-2");
    f.media.getUserMedia.mockResolvedValueOnce(next.stream);
    let oldAtSend = "";
    f.session.sendTrack.mockImplementationOnce(async () => {
      oldAtSend = old.track.readyState;
    });

    await f.camera.changeSettings({ device: "cam-2" });

    expect(f.media.getUserMedia).toHaveBeenLastCalledWith(expect.objectContaining({ video: expect.objectContaining({ deviceId: { exact: "cam-2" } }) }));
    expect(f.session.sendTrack).toHaveBeenLastCalledWith("camera", next.track);
    expect(oldAtSend).toBe("live");
    expect(old.track.stop).toHaveBeenCalled();
    expect(f.camera.getState()).toMatchObject({ on: true, busy: false, stream: next.stream, sent: next.stream });
    expect(f.errors).toEqual([]);
  });

  test("a camera that is off cannot be restarted", async () => {
    await expect(setup().camera.restart()).rejects.toThrow(CAMERA_TEXTS.off);
  });

  test.each<[string, (f: Fixture) => FakeTrack | null, string]>([
    ["a device error", captureFails(new Error("Device in use")), CAMERA_TEXTS.switchPrefix + "Device in use"],
    // A switch keeps the raw reason, refused permission included.
    ["refused permission", captureFails(named("NotAllowedError", "Permission denied")), CAMERA_TEXTS.switchPrefix + "Permission denied"],
    ["an error without a message", captureFails(new Error()), CAMERA_TEXTS.switch],
    ["a stream without a video track", soundOnly, CAMERA_TEXTS.switchPrefix + CAMERA_TEXTS.noTrack],
    [
      "a new track the session refuses",
      (f) => {
        const next = cameraStream("cam-2");
        f.media.getUserMedia.mockResolvedValueOnce(next.stream);
        f.session.sendTrack.mockRejectedValueOnce(new Error("renegotiation failed"));
        return next.track;
      },
      CAMERA_TEXTS.switchPrefix + "renegotiation failed",
    ],
  ])("a switch that fails on %s keeps sending the old camera", async (_label, arrange, text) => {
    const f = setup();
    const old = await f.turnOn();
    const fresh = arrange(f);

    await f.camera.changeSettings({ device: "cam-2" });

    expect(f.errors).toEqual([text]);
    expect(f.camera.getState()).toMatchObject({ on: true, busy: false, stream: old.stream, sent: old.stream });
    expect(old.track.stop).not.toHaveBeenCalled();
    expect(f.session.sendTrack).toHaveBeenLastCalledWith("camera", old.track);
    if (fresh) expect(fresh.stop).toHaveBeenCalled();
  });

  test("with the mirror on, a refused switch disposes the new mirrored picture and keeps the old one", async () => {
    const f = setup({ stored: { [STORAGE_KEYS.mirrorCamera]: "true" } });
    await f.turnOn();
    const [old] = pipelines;
    f.session.sendTrack.mockRejectedValueOnce(new Error("renegotiation failed"));

    await f.camera.restart().catch(() => undefined);

    expect(pipelines).toHaveLength(2);
    expect(pipelines[1]!.dispose).toHaveBeenCalled();
    expect(old!.dispose).not.toHaveBeenCalled();
    expect(f.camera.getState().sent).toBe(old!.stream);
    expect(f.session.sendTrack).toHaveBeenLastCalledWith("camera", old!.stream.getVideoTracks()[0]);
  });

  test.each<[string, (f: Fixture, next: FakeTrack) => void]>([
    ["the new camera ends", (_f, next) => next.end()],
    ["the room is left", (f) => f.leave()],
  ])("when %s while the switch applies its limits, the camera is off and nothing stays live", async (_label, interrupt) => {
    const f = setup();
    const old = await f.turnOn();
    const next = cameraStream("cam-2");
    f.media.getUserMedia.mockResolvedValueOnce(next.stream);
    const limits = deferred<undefined>();
    f.mesh.applyLimits.mockReturnValueOnce(limits.promise);
    const announced = f.session.announceCamera.mock.calls.length;

    const switching = f.camera.changeSettings({ device: "cam-2" });
    await vi.waitFor(() => expect(f.mesh.applyLimits).toHaveBeenCalledTimes(2));
    interrupt(f, next.track);
    limits.resolve(undefined);
    await switching;

    expect(f.camera.getState()).toMatchObject({ on: false, busy: false, stream: null, sent: null });
    expect(old.track.stop).toHaveBeenCalled();
    expect(next.track.readyState).toBe("ended");
    expect(f.session.announceCamera.mock.calls.slice(announced)).not.toContainEqual([true]);
    expect(f.errors).toEqual([]);
  });

  test("a camera busy with a restart refuses the next operation", async () => {
    const f = setup();
    await f.turnOn();
    const prompt = deferred<MediaStream>();
    f.media.getUserMedia.mockReturnValueOnce(prompt.promise);
    const first = f.camera.restart();

    await expect(f.camera.restart()).rejects.toThrow(CAMERA_TEXTS.busy);
    await f.camera.changeSettings({ device: "cam-2" });
    expect(f.errors).toEqual([CAMERA_TEXTS.switchPrefix + CAMERA_TEXTS.busy]);
    expect(await f.refresh({ from: "peer-1", kind: "camera" })).toEqual({ ok: false, error: CAMERA_TEXTS.busy });

    prompt.resolve(cameraStream().stream);
    await first;
    expect(f.media.getUserMedia).toHaveBeenCalledTimes(2);
    expect(f.camera.getState().busy).toBe(false);
  });
});

describe("settings of a running camera", () => {
  test("constraints the camera refuses give the settings text", async () => {
    const f = setup();
    const { track } = await f.turnOn();
    track.applyConstraints.mockRejectedValueOnce(named("OverconstrainedError"));
    await f.camera.changeSettings({ resolution: "1920" });
    expect(track.applyConstraints).toHaveBeenLastCalledWith({ width: { ideal: 1920 }, height: { ideal: 1080 }, frameRate: { ideal: 30 } });
    expect(f.errors).toEqual([CAMERA_TEXTS.settings]);
    expect(f.values.get(STORAGE_KEYS.cameraResolution)).toBe("1920");
  });

  test("a bitrate the sender refuses gives the bitrate text", async () => {
    const f = setup();
    await f.turnOn();
    f.mesh.applyLimits.mockRejectedValueOnce(new Error("sender gone"));
    await f.camera.changeBitrate("100000");
    expect(f.camera.limits().maxBitrate).toBe(40_000_000);
    expect(f.errors).toEqual([CAMERA_TEXTS.bitrate]);
  });
});

describe("the mirror switch", () => {
  test("a running camera sends the mirrored picture and keeps the choice", async () => {
    const f = setup();
    const { stream } = await f.turnOn();
    await f.camera.switchMirror();
    const made = pipelines[0]!;
    expect(createMirrorPipeline).toHaveBeenLastCalledWith(stream, true);
    expect(f.session.sendTrack).toHaveBeenLastCalledWith("camera", made.stream.getVideoTracks()[0]);
    expect(f.camera.getState()).toMatchObject({ mirror: true, sent: made.stream, stream, busy: false });
    expect(f.values.get(STORAGE_KEYS.mirrorCamera)).toBe("true");
    expect(f.errors).toEqual([]);
  });

  test.each<[string, (f: Fixture) => void, string]>([
    ["a picture that cannot be built", () => vi.mocked(createMirrorPipeline).mockRejectedValueOnce(new Error("no canvas")), CAMERA_TEXTS.mirrorPrefix + "no canvas"],
    ["an error without a message", () => vi.mocked(createMirrorPipeline).mockRejectedValueOnce(new Error()), CAMERA_TEXTS.mirror],
    ["a track the session refuses", (f) => f.session.sendTrack.mockRejectedValueOnce(new Error("нет соединения")), CAMERA_TEXTS.mirrorPrefix + "нет соединения"],
  ])("%s keeps the unmirrored camera", async (_label, arrange, text) => {
    const f = setup();
    const { stream, track } = await f.turnOn();
    arrange(f);
    await f.camera.switchMirror();
    expect(f.errors).toEqual([text]);
    expect(f.camera.getState()).toMatchObject({ mirror: false, sent: stream, busy: false });
    expect(f.session.sendTrack).toHaveBeenLastCalledWith("camera", track);
    expect(f.values.get(STORAGE_KEYS.mirrorCamera)).toBe("false");
    for (const made of pipelines) expect(made.dispose).toHaveBeenCalled();
  });

  test("limits that fail after the switch leave the mirror on", async () => {
    const f = setup();
    await f.turnOn();
    f.mesh.applyLimits.mockRejectedValueOnce(new Error("sender gone"));
    await f.camera.switchMirror();
    expect(f.errors).toEqual([CAMERA_TEXTS.mirrorLimits]);
    expect(f.camera.getState().mirror).toBe(true);
  });

  test("a mirrored picture whose sending fails after leaving the room is disposed", async () => {
    const f = setup();
    await f.turnOn();
    const sending = deferred<undefined>();
    f.session.sendTrack.mockReturnValueOnce(sending.promise);
    const switching = f.camera.switchMirror();
    await vi.waitFor(() => expect(pipelines).toHaveLength(1));
    f.leave();
    sending.reject(new Error("нет соединения"));
    await switching;
    expect(pipelines[0]!.dispose).toHaveBeenCalled();
    expect(f.errors).toEqual([]);
  });
});

describe("the camera check", () => {
  test("a working camera shows its picture size and rate until the check is closed", async () => {
    const f = setup();
    const { stream, track } = cameraStream();
    f.media.getUserMedia.mockResolvedValueOnce(stream);
    await f.camera.openCheck();
    expect(f.camera.getState().check).toEqual({
      open: true,
      stream,
      status: "Камера доступна: 1280×720, 30 FPS. Проверь изображение в окне.",
    });
    f.camera.closeCheck();
    expect(track.stop).toHaveBeenCalled();
    expect(f.camera.getState().check).toEqual({ open: false, stream: null, status: "" });
  });

  test.each<[string, SetupOptions, (f: Fixture) => FakeTrack | null, string]>([
    ["a page without a secure context", { secure: false }, () => null, CAMERA_TEXTS.checkNeedsHttps],
    ["a browser without camera support", { supported: false }, () => null, CAMERA_TEXTS.checkNeedsHttps],
    ["refused permission", {}, captureFails(named("NotAllowedError", "Permission denied")), CAMERA_TEXTS.checkDenied],
    ["a device error", {}, captureFails(new Error("Device in use")), CAMERA_TEXTS.checkFailedPrefix + "Device in use"],
    ["an error without a message", {}, captureFails(new Error()), CAMERA_TEXTS.checkFailed],
    ["a stream without a video track", {}, soundOnly, CAMERA_TEXTS.checkFailedPrefix + CAMERA_TEXTS.checkNoTrack],
    ["a camera that refuses the constraints", {}, refusesConstraints, CAMERA_TEXTS.checkFailedPrefix + "frameRate"],
  ])("%s shows its text in the open check", async (_label, options, arrange, text) => {
    const f = setup(options);
    const stray = arrange(f);
    await f.camera.openCheck();
    expect(f.camera.getState().check).toEqual({ open: true, stream: null, status: text });
    if (stray) expect(stray.stop).toHaveBeenCalled();
    expect(f.errors).toEqual([]);
  });

  test("a check closed while asking stops the stream that arrives later", async () => {
    const f = setup();
    const prompt = deferred<MediaStream>();
    f.media.getUserMedia.mockReturnValueOnce(prompt.promise);
    const checking = f.camera.openCheck();
    expect(f.camera.getState().check.status).toBe(CAMERA_TEXTS.checkAsking);
    f.camera.closeCheck();
    const { stream, track } = cameraStream();
    prompt.resolve(stream);
    await checking;
    expect(track.stop).toHaveBeenCalled();
    expect(f.camera.getState().check).toEqual({ open: false, stream: null, status: "" });
  });
});

describe("a viewer asking for a fresh picture", () => {
  test.each<[string, Partial<Fixture["room"]>, unknown, string]>([
    ["the camera is off", {}, { from: "peer-1", kind: "camera" }, CAMERA_TEXTS.off],
    ["the asker is unknown", {}, { from: "stranger", kind: "camera" }, CAMERA_TEXTS.peerGone],
    ["the payload is not an object", {}, "camera", CAMERA_TEXTS.peerGone],
    ["the room was left", { joined: false }, { from: "peer-1", kind: "camera" }, CAMERA_TEXTS.peerGone],
    ["the media server session is gone", { mediaMode: "sfu", mediaServer: false }, { from: "peer-1", kind: "camera" }, CAMERA_TEXTS.peerGone],
    ["an unknown kind is asked for", {}, { from: "peer-1", kind: "microphone" }, CAMERA_TEXTS.refreshFailed],
  ])("when %s the answer says why", async (_label, room, payload, error) => {
    const f = setup();
    Object.assign(f.room, room);
    expect(await f.refresh(payload)).toEqual({ ok: false, error });
    expect(f.media.getUserMedia).not.toHaveBeenCalled();
  });

  test.each([
    ["mesh", ["peer-1"]],
    ["sfu", []],
  ] as const)("in %s mode a running camera restarts and answers ok", async (mediaMode, renegotiated) => {
    const f = setup({ mediaMode });
    await f.turnOn();
    const next = cameraStream();
    f.media.getUserMedia.mockResolvedValueOnce(next.stream);
    expect(await f.refresh({ from: "peer-1", kind: "camera" })).toEqual({ ok: true });
    expect(f.camera.getState().stream).toBe(next.stream);
    expect(f.mesh.renegotiate.mock.calls.map(([id]) => id)).toEqual(renegotiated);
  });

  test.each([
    [new Error("Device in use"), "Device in use"],
    [new Error(), CAMERA_TEXTS.refreshFailed],
  ])("a restart failing with %o answers %s", async (failure, error) => {
    const f = setup();
    await f.turnOn();
    f.media.getUserMedia.mockRejectedValueOnce(failure);
    expect(await f.refresh({ from: "peer-1", kind: "camera" })).toEqual({ ok: false, error });
    expect(f.mesh.renegotiate).not.toHaveBeenCalled();
    expect(f.camera.getState().on).toBe(true);
  });

  test("after the undo of start the requests go unanswered", async () => {
    const f = setup();
    f.stop();
    const answer = vi.fn();
    f.socket.fire("media:refresh", { from: "peer-1", kind: "camera" }, answer);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(answer).not.toHaveBeenCalled();
  });
});

describe("asking a participant for fresh video", () => {
  test("the request names the participant and kind and resolves on ok", async () => {
    const socket = new FakeSocket();
    const asking = requestFreshVideo(socket, "peer-1", "screen");
    const sent = socket.lastOf("media:refresh-request");
    expect(sent).toMatchObject({ payload: { to: "peer-1", kind: "screen" }, limitMs: 12_000 });
    sent.ack!(null, { ok: true });
    await expect(asking).resolves.toBeUndefined();
  });

  test.each<[string, unknown[], string]>([
    ["no answer in time", [new Error("operation has timed out")], CAMERA_TEXTS.noAnswer],
    ["an answer that is not an object", [null, "ok"], CAMERA_TEXTS.noAnswer],
    ["a refusal with a reason", [null, { ok: false, error: CAMERA_TEXTS.peerGone }], CAMERA_TEXTS.peerGone],
    ["a refusal without a reason", [null, { ok: false }], CAMERA_TEXTS.refreshFailed],
  ])("%s rejects with its text", async (_label, ack, text) => {
    const socket = new FakeSocket();
    const asking = requestFreshVideo(socket, "peer-1", "camera");
    socket.lastOf("media:refresh-request").ack!(...ack);
    await expect(asking).rejects.toThrow(text);
  });
});
