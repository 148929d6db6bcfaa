import { beforeEach, describe, expect, test, vi } from "vitest";
import { captureErrorText, createScreenShare, SCREEN_TEXTS, type ScreenSessionPart } from "./screen";
import { screenBitrateOptions } from "./screenOptions";
import { STORAGE_KEYS } from "../../platform/deviceStorage";
import type { MediaKind, MediaMode } from "../types";
import { FakeSocket } from "../../testing/testSocket";
import { answerTo, fakeRoomSession, fakeStream, FakeTrack, memoryStorage, named } from "./fakeCapture";
import { deferred } from "../../testing/deferred";

function capture({ sound = true, picture = true } = {}) {
  const video = new FakeTrack("video");
  const audio = new FakeTrack("audio");
  const stream = fakeStream([...(picture ? [video] : []), ...(sound ? [audio] : [])]);
  return { stream, video, audio };
}

interface SetupOptions {
  secure?: boolean;
  supported?: boolean;
  mediaMode?: MediaMode;
  stored?: Record<string, string>;
  cameraOn?: boolean;
}

function setup({ secure = true, supported = true, mediaMode = "mesh", stored = {}, cameraOn = false }: SetupOptions = {}) {
  const { storage, values } = memoryStorage(stored);
  const { room, errors, session: roomSession, tearDown } = fakeRoomSession(mediaMode);
  const session = {
    ...roomSession,
    announceScreen: vi.fn((_sharing: boolean, _screenAudio: boolean) => undefined),
  } satisfies ScreenSessionPart;
  const mesh = {
    applyLimits: vi.fn(async (_kind: "camera" | "screen") => undefined),
    has: (id: string) => room.peers.includes(id),
    resendTrack: vi.fn(async (_id: string, _kind: MediaKind, _track: MediaStreamTrack) => undefined),
  };
  const camera = { isOn: () => cameraOn, applyLimits: vi.fn(async () => undefined) };
  const media = { getDisplayMedia: vi.fn(async (_constraints: DisplayMediaStreamOptions) => capture().stream) };
  const socket = new FakeSocket();
  const screen = createScreenShare({
    session,
    socket,
    mesh,
    camera,
    storage,
    media: () => (supported ? (media as unknown as MediaDevices) : ({} as MediaDevices)),
    secure: () => secure,
  });
  const stop = screen.start();
  /** Plays a viewer's "media:refresh" and waits for the answer. */
  const refresh = (payload: unknown) => answerTo(socket, "media:refresh", payload);
  /** Starts a share of `made` and checks that it runs. */
  async function share(made = capture()) {
    media.getDisplayMedia.mockResolvedValueOnce(made.stream);
    await screen.toggle();
    expect(screen.getState()).toMatchObject({ sharing: true, busy: false, stream: made.stream });
    return made;
  }
  const leave = () => {
    room.joined = false;
    tearDown();
  };
  const announced = () => session.announceScreen.mock.calls;
  return { screen, session, mesh, camera, media, socket, room, errors, values, stop, refresh, share, leave, announced };
}

type Fixture = ReturnType<typeof setup>;

let warnings: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  warnings = vi.spyOn(console, "warn").mockImplementation(() => undefined);
});

describe("settings", () => {
  test.each([
    [{}, { resolution: "1920", fps: "30", bitrate: "2500", audio: "false" }],
    [
      { [STORAGE_KEYS.screenResolution]: "2560", [STORAGE_KEYS.screenFps]: "60", [STORAGE_KEYS.screenBitrate]: "100", [STORAGE_KEYS.sendScreenAudio]: "true" },
      { resolution: "2560", fps: "60", bitrate: "500", audio: "true" },
    ],
    [
      { [STORAGE_KEYS.screenResolution]: "1000", [STORAGE_KEYS.screenBitrate]: "3333", [STORAGE_KEYS.sendScreenAudio]: "yes" },
      { resolution: "1920", fps: "30", bitrate: "3333", audio: "false" },
    ],
  ])("stored %j are read as %j and left as they are", (stored, read) => {
    const f = setup({ stored });
    const { settings, sendAudio } = f.screen.getState();
    expect({ resolution: settings.resolution, fps: settings.frameRate, bitrate: settings.bitrate, audio: String(sendAudio) }).toEqual(read);
    expect(Object.fromEntries(f.values)).toEqual(stored);
  });

  test("a valid bitrate between the ten choices stays and is listed in its place", () => {
    const values = screenBitrateOptions("3333").map((option) => option.value);
    expect(values).toEqual(["500", "1000", "2500", "3333", "4000", "8000", "12000", "16000", "20000", "25000", "40000"]);
    expect(screenBitrateOptions("3333")[3]!.label).toBe("3,333 Мбит/с");
    expect(screenBitrateOptions("2500")).toHaveLength(10);
  });
});

describe("starting a share", () => {
  test.each([
    ["mesh", { [STORAGE_KEYS.screenResolution]: "1280", [STORAGE_KEYS.screenFps]: "15", [STORAGE_KEYS.screenBitrate]: "4000" }],
    ["sfu", { [STORAGE_KEYS.screenResolution]: "3840", [STORAGE_KEYS.screenFps]: "60", [STORAGE_KEYS.screenBitrate]: "40000" }],
  ] as const)("in %s mode the picture is sent with the chosen size and limits, without sound unless asked", async (mediaMode, stored) => {
    const f = setup({ mediaMode, stored });
    const made = await f.share();
    const width = Number(stored[STORAGE_KEYS.screenResolution]);
    const rate = Number(stored[STORAGE_KEYS.screenFps]);

    expect(f.media.getDisplayMedia).toHaveBeenCalledWith({ video: true, audio: false });
    expect(made.video.applyConstraints).toHaveBeenCalledWith({
      width: { ideal: width },
      height: { ideal: Math.round((width * 9) / 16) },
      frameRate: { ideal: rate },
    });
    // The sound a source gave anyway is neither kept nor sent.
    expect(made.audio.stop).toHaveBeenCalled();
    expect(made.stream.getAudioTracks()).toEqual([]);
    expect(f.session.sendTrack.mock.calls).toEqual([["screen", made.video]]);
    expect(f.announced()).toEqual([[true, false]]);
    if (mediaMode === "sfu") {
      expect(f.session.setMediaQuality).toHaveBeenCalledWith("screen", { maxBitrate: Number(stored[STORAGE_KEYS.screenBitrate]) * 1000, maxFramerate: rate });
      expect(f.session.refreshMediaLayers).toHaveBeenCalledWith("screen");
      expect(f.mesh.applyLimits).not.toHaveBeenCalled();
    } else {
      expect(f.mesh.applyLimits).toHaveBeenCalledWith("screen");
      expect(f.session.setMediaQuality).not.toHaveBeenCalled();
    }
    expect(f.screen.limits()).toEqual({ maxBitrate: Number(stored[STORAGE_KEYS.screenBitrate]) * 1000, maxFramerate: rate });
    expect(f.errors).toEqual([]);
  });

  test.each([
    ["a source with sound", true, [true, true]],
    ["a source without sound", false, [true, false]],
  ] as const)("with screen sound asked for, %s", async (_label, sound, announcement) => {
    const f = setup({ stored: { [STORAGE_KEYS.sendScreenAudio]: "true" } });
    const made = await f.share(capture({ sound }));
    expect(f.media.getDisplayMedia).toHaveBeenCalledWith({
      video: true,
      audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false },
    });
    expect(f.session.sendTrack.mock.calls).toEqual(sound ? [["screen", made.video], ["screenAudio", made.audio]] : [["screen", made.video]]);
    expect(f.announced()).toEqual([announcement]);
  });

  test("the sound ending mid-share is announced and its sending cleared; the picture goes on", async () => {
    const f = setup({ stored: { [STORAGE_KEYS.sendScreenAudio]: "true" } });
    const made = await f.share();
    made.audio.end();
    expect(f.announced().at(-1)).toEqual([true, false]);
    expect(f.session.sendTrack).toHaveBeenLastCalledWith("screenAudio", null);
    expect(f.screen.getState().sharing).toBe(true);
  });

  test("a running camera gets its limits again; a failure says the share works", async () => {
    const f = setup({ cameraOn: true });
    await f.share();
    expect(f.camera.applyLimits).toHaveBeenCalledTimes(1);
    f.camera.applyLimits.mockRejectedValueOnce(new Error("sender gone"));
    await f.screen.toggle();
    await f.share();
    expect(f.errors).toEqual([SCREEN_TEXTS.cameraQualityPrefix + "sender gone"]);
  });

  test.each([
    [new Error("encodings refused"), SCREEN_TEXTS.startedQualityPrefix + "encodings refused"],
    [new Error(), SCREEN_TEXTS.startedQuality],
  ])("limits that fail after the start (%o) keep the share running", async (failure, text) => {
    const f = setup();
    f.mesh.applyLimits.mockRejectedValueOnce(failure);
    await f.share();
    expect(f.errors).toEqual([text]);
  });

  test("outside a room nothing is asked", async () => {
    const f = setup();
    f.room.joined = false;
    await f.screen.toggle();
    expect(f.media.getDisplayMedia).not.toHaveBeenCalled();
    expect(f.errors).toEqual([]);
  });
});

describe("a share that cannot start", () => {
  test.each<[string, SetupOptions, unknown, string]>([
    ["a page without a secure context", { secure: false }, null, SCREEN_TEXTS.needsHttps],
    ["a browser without getDisplayMedia", { supported: false }, null, SCREEN_TEXTS.unsupportedBrowser],
    ["NotSupportedError", {}, named("NotSupportedError", "x"), SCREEN_TEXTS.notSupported],
    ["a message naming no support", {}, named("TypeError", "getDisplayMedia is Not Supported here"), SCREEN_TEXTS.notSupported],
    ["a cancelled picker", {}, named("NotAllowedError", "Permission denied"), SCREEN_TEXTS.notAllowed],
    ["an inactive window", {}, named("InvalidStateError", "no focus"), SCREEN_TEXTS.invalidState],
    ["another error", {}, named("AbortError", "Starting videoinput failed"), SCREEN_TEXTS.captureFailedPrefix + "AbortError: Starting videoinput failed"],
    ["an error without a name", {}, { message: "kaputt" }, SCREEN_TEXTS.captureFailedPrefix + "kaputt"],
  ])("%s: its text, and the button usable again", async (_label, options, failure, text) => {
    const f = setup(options);
    if (failure !== null) f.media.getDisplayMedia.mockRejectedValueOnce(failure);
    await f.screen.toggle();
    expect(f.errors).toEqual([text]);
    expect(f.screen.getState()).toMatchObject({ sharing: false, busy: false, stream: null });
    expect(f.session.sendTrack).not.toHaveBeenCalled();
    expect(f.announced()).toEqual([]);
    if (failure !== null) expect(warnings).toHaveBeenCalledWith("Quillmoor: screen capture failed", expect.anything(), expect.anything());
  });

  test("the availability reason is the tip's text", () => {
    expect(setup({ secure: false }).screen.availability()).toBe(SCREEN_TEXTS.needsHttps);
    expect(setup({ supported: false }).screen.availability()).toBe(SCREEN_TEXTS.unsupportedBrowser);
    expect(setup().screen.availability()).toBeNull();
    expect(captureErrorText("plain")).toBe(SCREEN_TEXTS.captureFailedPrefix + "plain");
  });

  test("a capture without a picture is stopped and reported", async () => {
    const f = setup();
    const made = capture({ picture: false });
    f.media.getDisplayMedia.mockResolvedValueOnce(made.stream);
    await f.screen.toggle();
    expect(f.errors).toEqual([SCREEN_TEXTS.noVideo]);
    expect(made.audio.stop).toHaveBeenCalled();
    expect(f.screen.getState()).toMatchObject({ sharing: false, busy: false, stream: null });
  });

  test.each<[string, (f: Fixture) => void, string]>([
    ["refused", (f) => f.session.sendTrack.mockRejectedValueOnce(new Error("нет соединения")), SCREEN_TEXTS.sendFailedPrefix + "нет соединения"],
    [
      "refused, and so is clearing it",
      (f) => f.session.sendTrack.mockRejectedValueOnce(new Error("нет соединения")).mockRejectedValueOnce(new Error("всё ещё нет")),
      SCREEN_TEXTS.sendFailedPrefix + "нет соединения" + SCREEN_TEXTS.clearFailed,
    ],
    ["refused with a non-error", (f) => f.session.sendTrack.mockRejectedValueOnce("no"), SCREEN_TEXTS.startFailed],
  ])("a picture the room path %s is taken back everywhere", async (_label, arrange, text) => {
    const f = setup();
    arrange(f);
    const made = capture();
    f.media.getDisplayMedia.mockResolvedValueOnce(made.stream);
    await f.screen.toggle();
    expect(f.errors).toEqual([text]);
    expect(f.session.sendTrack.mock.calls.slice(1)).toEqual(expect.arrayContaining([["screen", null], ["screenAudio", null]]));
    expect(made.video.stop).toHaveBeenCalled();
    expect(f.screen.getState()).toMatchObject({ sharing: false, busy: false, stream: null });
    expect(f.announced()).toEqual([[false, false]]);
  });
});

describe("start and stop racing", () => {
  test("a second press while the picker is open asks for nothing more", async () => {
    const f = setup();
    const picker = deferred<MediaStream>();
    f.media.getDisplayMedia.mockReturnValueOnce(picker.promise);
    const starting = f.screen.toggle();
    expect(f.screen.getState().busy).toBe(true);
    await f.screen.toggle();
    picker.resolve(capture().stream);
    await starting;
    expect(f.media.getDisplayMedia).toHaveBeenCalledTimes(1);
    expect(f.screen.getState()).toMatchObject({ sharing: true, busy: false });
  });

  test("leaving the room while the picker is open stops the late capture and says nothing", async () => {
    const f = setup();
    const picker = deferred<MediaStream>();
    f.media.getDisplayMedia.mockReturnValueOnce(picker.promise);
    const starting = f.screen.toggle();
    f.leave();
    const made = capture();
    picker.resolve(made.stream);
    await starting;
    expect(made.video.stop).toHaveBeenCalled();
    expect(f.session.sendTrack).not.toHaveBeenCalled();
    expect(f.screen.getState()).toMatchObject({ sharing: false, busy: false, stream: null });
    expect(f.announced()).toEqual([]);
    expect(f.errors).toEqual([]);
  });

  test("a picker refused after leaving the room says nothing", async () => {
    const f = setup();
    const picker = deferred<MediaStream>();
    f.media.getDisplayMedia.mockReturnValueOnce(picker.promise);
    const starting = f.screen.toggle();
    f.leave();
    picker.reject(named("NotAllowedError"));
    await starting;
    expect(f.errors).toEqual([]);
  });

  test.each<[string, (f: Fixture, made: ReturnType<typeof capture>) => Promise<void>]>([
    [
      "while its picture size is applied",
      async (f, made) => {
        const applying = deferred<undefined>();
        made.video.applyConstraints.mockReturnValueOnce(applying.promise);
        f.media.getDisplayMedia.mockResolvedValueOnce(made.stream);
        const starting = f.screen.toggle();
        await vi.waitFor(() => expect(made.video.applyConstraints).toHaveBeenCalled());
        made.video.end();
        applying.resolve(undefined);
        await starting;
      },
    ],
    [
      "while it is being sent",
      async (f, made) => {
        const sending = deferred<undefined>();
        f.session.sendTrack.mockReturnValueOnce(sending.promise);
        f.media.getDisplayMedia.mockResolvedValueOnce(made.stream);
        const starting = f.screen.toggle();
        await vi.waitFor(() => expect(f.session.sendTrack).toHaveBeenCalled());
        made.video.end();
        sending.resolve(undefined);
        await starting;
      },
    ],
    [
      "before the capture is handed over",
      async (f, made) => {
        made.video.readyState = "ended";
        f.media.getDisplayMedia.mockResolvedValueOnce(made.stream);
        await f.screen.toggle();
      },
    ],
  ])("a source that ends during the start %s ends the share, clears both kinds and leaves the button usable", async (_label, play) => {
    const f = setup();
    const made = capture();
    await play(f, made);
    expect(f.screen.getState()).toMatchObject({ sharing: false, busy: false, stream: null });
    expect(made.video.stop).toHaveBeenCalled();
    expect(f.announced()).not.toContainEqual([true, false]);
    expect(f.announced().at(-1)).toEqual([false, false]);
    expect(f.session.sendTrack.mock.calls).toEqual(expect.arrayContaining([["screen", null], ["screenAudio", null]]));
    expect(f.errors).toEqual([]);
    // Usable again.
    await f.share();
  });

  test("leaving the room while the share's limits are applied stops it without a word", async () => {
    const f = setup();
    const limits = deferred<undefined>();
    f.mesh.applyLimits.mockReturnValueOnce(limits.promise);
    const made = capture();
    f.media.getDisplayMedia.mockResolvedValueOnce(made.stream);
    const starting = f.screen.toggle();
    await vi.waitFor(() => expect(f.mesh.applyLimits).toHaveBeenCalled());
    f.leave();
    limits.reject(new Error("connection closed"));
    await starting;
    expect(made.video.stop).toHaveBeenCalled();
    expect(f.screen.getState()).toMatchObject({ sharing: false, busy: false, stream: null });
    expect(f.errors).toEqual([]);
  });
});

describe("stopping a share", () => {
  test.each<[string, (f: Fixture, made: ReturnType<typeof capture>) => Promise<void> | void]>([
    ["the button", (f) => f.screen.toggle()],
    ["the browser's own control", (_f, made) => made.video.end()],
  ])("by %s: announced, both kinds cleared, the capture stopped", async (_label, stop) => {
    const f = setup({ stored: { [STORAGE_KEYS.sendScreenAudio]: "true" } });
    const made = await f.share();
    f.session.sendTrack.mockClear();
    await stop(f, made);
    await vi.waitFor(() => expect(f.screen.getState().busy).toBe(false));
    expect(f.screen.getState()).toMatchObject({ sharing: false, stream: null });
    expect(f.announced().at(-1)).toEqual([false, false]);
    expect(f.session.sendTrack.mock.calls).toEqual([["screen", null], ["screenAudio", null]]);
    expect(made.video.stop).toHaveBeenCalled();
    expect(made.audio.stop).toHaveBeenCalled();
  });

  test("an end of an old capture touches the new share", async () => {
    const f = setup();
    const first = await f.share();
    await f.screen.toggle();
    await f.share();
    first.video.end();
    expect(f.screen.getState().sharing).toBe(true);
  });

  test("leaving the room stops the share and clears the flags", async () => {
    const f = setup();
    const made = await f.share();
    f.leave();
    expect(made.video.stop).toHaveBeenCalled();
    expect(f.screen.getState()).toMatchObject({ sharing: false, busy: false, stream: null });
  });
});

describe("quality changes while sharing", () => {
  test("a new size is applied to the picture; a new rate also to the limits", async () => {
    const f = setup();
    const made = await f.share();
    f.mesh.applyLimits.mockClear();
    await f.screen.changeSettings({ resolution: "2560" });
    expect(made.video.applyConstraints).toHaveBeenLastCalledWith({ width: { ideal: 2560 }, height: { ideal: 1440 }, frameRate: { ideal: 30 } });
    expect(f.mesh.applyLimits).not.toHaveBeenCalled();
    await f.screen.changeSettings({ frameRate: "60" });
    expect(f.mesh.applyLimits).toHaveBeenCalledWith("screen");
    expect(f.screen.limits().maxFramerate).toBe(60);
    expect(f.values.get(STORAGE_KEYS.screenResolution)).toBe("2560");
    expect(f.values.get(STORAGE_KEYS.screenFps)).toBe("60");
    expect(f.errors).toEqual([]);
  });

  test.each([
    ["mesh", "a size the picture refuses", SCREEN_TEXTS.quality],
    ["sfu", "a size the picture refuses", SCREEN_TEXTS.quality],
    ["mesh", "a bitrate the sender refuses", SCREEN_TEXTS.bitrate],
    ["sfu", "a bitrate the sender refuses", SCREEN_TEXTS.bitrate],
  ] as const)("in %s mode, %s gives its text", async (mediaMode, label, text) => {
    const f = setup({ mediaMode });
    const made = await f.share();
    if (label.includes("size")) {
      made.video.applyConstraints.mockRejectedValueOnce(named("OverconstrainedError"));
      await f.screen.changeSettings({ resolution: "3840" });
    } else {
      (mediaMode === "sfu" ? f.session.setMediaQuality : f.mesh.applyLimits).mockRejectedValueOnce(new Error("gone"));
      await f.screen.changeBitrate("8000");
    }
    expect(f.errors).toEqual([text]);
  });

  test.each(["mesh", "sfu"] as const)("in %s mode a bitrate change reaches the sender limits in bit/s", async (mediaMode) => {
    const f = setup({ mediaMode });
    await f.share();
    f.session.setMediaQuality.mockClear();
    f.mesh.applyLimits.mockClear();
    await f.screen.changeBitrate("99999");
    expect(f.values.get(STORAGE_KEYS.screenBitrate)).toBe("40000");
    if (mediaMode === "sfu") expect(f.session.setMediaQuality).toHaveBeenCalledWith("screen", { maxBitrate: 40_000_000, maxFramerate: 30 });
    else expect(f.mesh.applyLimits).toHaveBeenCalledWith("screen");
  });

  test("without a share, changes are only stored", async () => {
    const f = setup();
    await f.screen.changeSettings({ resolution: "1280" });
    await f.screen.changeBitrate("1000");
    expect(f.values.get(STORAGE_KEYS.screenResolution)).toBe("1280");
    expect(f.values.get(STORAGE_KEYS.screenBitrate)).toBe("1000");
    expect(f.mesh.applyLimits).not.toHaveBeenCalled();
  });

  test("the sound choice is stored, and locked while sharing", async () => {
    const f = setup();
    f.screen.setSendAudio(true);
    expect(f.values.get(STORAGE_KEYS.sendScreenAudio)).toBe("true");
    await f.share();
    f.screen.setSendAudio(false);
    expect(f.screen.getState().sendAudio).toBe(true);
  });
});

describe("a viewer asking for a fresh screen picture", () => {
  test.each<[string, Partial<Fixture["room"]>, unknown, boolean, string]>([
    ["the asker is unknown", {}, { from: "stranger", kind: "screen" }, true, SCREEN_TEXTS.peerGone],
    ["the room was left", { joined: false }, { from: "peer-1", kind: "screen" }, true, SCREEN_TEXTS.peerGone],
    ["the media server session is gone", { mediaMode: "sfu", mediaServer: false }, { from: "peer-1", kind: "screen" }, true, SCREEN_TEXTS.peerGone],
    ["nothing is shared", {}, { from: "peer-1", kind: "screen" }, false, SCREEN_TEXTS.stopped],
  ])("when %s the answer says why", async (_label, room, payload, sharing, error) => {
    const f = setup();
    if (sharing) await f.share();
    Object.assign(f.room, room);
    expect(await f.refresh(payload)).toEqual({ ok: false, error });
    expect(f.mesh.resendTrack).not.toHaveBeenCalled();
  });

  test("a picture that ended on its own is not live: the share must be started again", async () => {
    const f = setup();
    const made = await f.share();
    made.video.readyState = "ended";
    expect(await f.refresh({ from: "peer-1", kind: "screen" })).toEqual({ ok: false, error: SCREEN_TEXTS.stopped });
  });

  test.each(["mesh", "sfu"] as const)("in %s mode the picture is sent again and the answer is ok", async (mediaMode) => {
    const f = setup({ mediaMode });
    const made = await f.share();
    f.session.sendTrack.mockClear();
    expect(await f.refresh({ from: "peer-1", kind: "screen" })).toEqual({ ok: true });
    if (mediaMode === "mesh") {
      expect(f.mesh.resendTrack).toHaveBeenCalledWith("peer-1", "screen", made.video);
      expect(f.session.sendTrack).not.toHaveBeenCalled();
    } else {
      expect(f.session.sendTrack.mock.calls).toEqual([["screen", made.video]]);
    }
  });

  test.each([
    [new Error("replaceTrack failed"), "replaceTrack failed"],
    [new Error(), SCREEN_TEXTS.refreshFailed],
  ])("a resend failing with %o answers %s", async (failure, error) => {
    const f = setup();
    await f.share();
    f.mesh.resendTrack.mockRejectedValueOnce(failure);
    expect(await f.refresh({ from: "peer-1", kind: "screen" })).toEqual({ ok: false, error });
  });

  test("a camera request is left to the camera; after the undo of start nothing is answered", async () => {
    const f = setup();
    await f.share();
    const answer = vi.fn();
    f.socket.fire("media:refresh", { from: "peer-1", kind: "camera" }, answer);
    f.stop();
    f.socket.fire("media:refresh", { from: "peer-1", kind: "screen" }, answer);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(answer).not.toHaveBeenCalled();
  });
});
