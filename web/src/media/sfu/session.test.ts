// The media server session against a small stand-in of the LiveKit room. The
// enums, event names and VideoPreset are the real SDK's (livekit-client
// 2.25.0); only the room, its local participant and the local tracks, which
// need a server and a browser, are stood in for, with the same method shapes.
import * as LiveKit from "livekit-client";
import { afterEach, describe, expect, test, vi } from "vitest";
import type { MediaKind, MediaState } from "../types";
import { createMediaServerSession, SESSION_TEXTS } from "./session";
import { asTrack, deferred, fakeSdk as sdk, fakeSender, FakeLocalTrack, FakeRoom, inputTrack, remoteTrack as remote } from "../../testing/fakeLiveKit";

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

function setup() {
  FakeRoom.made = [];
  FakeLocalTrack.made = [];
  const states: Array<[MediaState, string?]> = [];
  const tracks: Array<[string, MediaKind, MediaStream | null]> = [];
  const registered: Array<{ stream: MediaStream; release: ReturnType<typeof vi.fn> }> = [];
  const session = createMediaServerSession({
    onState: (state, ...message) => void states.push([state, ...message] as [MediaState, string?]),
    onTrack: (id, kind, stream) => void tracks.push([id, kind, stream]),
    incomingVideo: {
      register(stream) {
        const release = vi.fn();
        registered.push({ stream, release });
        return release;
      },
    },
    loadSdk: async () => sdk,
    createStream: (track) => ({ id: `stream-of-${track.id}`, getTracks: () => [track] }) as unknown as MediaStream,
  });
  const room = () => FakeRoom.made[0]!;
  async function connected() {
    const connecting = session.connect({ url: "wss://media.test", token: "token" });
    await flush();
    room().connection.resolve();
    await connecting;
  }
  return { session, states, tracks, registered, room, connected };
}

afterEach(() => vi.restoreAllMocks());

describe("connect", () => {
  test.each([
    ["a plain HTTP URL to a public host", "http://media.example:7880", "token", false],
    ["a plain WebSocket URL to a public host", "ws://media.example", "token", false],
    ["a user name in the URL", "wss://user@media.test", "token", false],
    ["a password in the URL", "wss://user:pw@media.test", "token", false],
    ["a fragment", "wss://media.test/#x", "token", false],
    ["an empty fragment", "wss://media.test/#", "token", false],
    ["another scheme", "ftp://media.test", "token", false],
    ["no URL at all", "not a url", "token", false],
    ["an empty token", "wss://media.test", "", false],
    ["wss", "wss://media.test", "token", true],
    ["https", "https://media.test:7443/path", "token", true],
    ["a plain WebSocket URL to localhost", "ws://localhost:7880", "token", true],
    ["plain HTTP to 127.0.0.1", "http://127.0.0.1:7880", "token", true],
    ["plain WebSocket to [::1]", "ws://[::1]:7880", "token", true],
  ])("%s", async (_case, url, token, accepted) => {
    const f = setup();
    const connecting = session(f).connect({ url, token });
    if (!accepted) {
      await expect(connecting).rejects.toThrow(SESSION_TEXTS.invalidGrant);
      expect(FakeRoom.made).toHaveLength(0);
      expect(f.states).toEqual([]);
      return;
    }
    await flush();
    expect(f.room().connect).toHaveBeenCalledWith(url, token, { autoSubscribe: true });
    f.room().connection.resolve();
    await connecting;
    expect(f.states).toEqual([["connecting"], ["connected"]]);
  });

  function session(f: ReturnType<typeof setup>) {
    return f.session;
  }

  test("the room is made with the program's options, and the grant's ICE servers go to the peer connections", async () => {
    const f = setup();
    const iceServers = [{ urls: "turn:turn.test:3478", username: "u", credential: "c" }];
    const connecting = f.session.connect({ url: "wss://media.test", token: "t", iceServers });
    await flush();
    expect(f.room().options).toEqual({
      adaptiveStream: { pixelDensity: 1, pauseVideoInBackground: false },
      dynacast: true,
      stopLocalTrackOnUnpublish: false,
      disconnectOnPageLeave: true,
      publishDefaults: { simulcast: true, stopMicTrackOnMute: false },
    });
    expect(f.room().connect).toHaveBeenCalledWith("wss://media.test", "t", { autoSubscribe: true, rtcConfig: { iceServers } });
    f.room().connection.resolve();
    await connecting;
    await expect(f.session.connect({ url: "wss://media.test", token: "t" })).rejects.toThrow(SESSION_TEXTS.alreadyConnected);
  });

  test.each([
    ["with the error's message", new Error("could not establish signal connection"), "could not establish signal connection"],
    ["without a message", new Error(""), SESSION_TEXTS.connectFailed],
  ])("a failed connect reports disconnected %s, drops its listeners and may be tried again", async (_case, error, text) => {
    const f = setup();
    const connecting = f.session.connect({ url: "wss://media.test", token: "t" });
    const queued = f.session.setEnabled("audio", true);
    await flush();
    f.room().connection.reject(error);
    await expect(connecting).rejects.toBe(error);
    await expect(queued).rejects.toBe(error);
    expect(f.states).toEqual([["connecting"], ["disconnected", text]]);
    expect(f.room().listenerCount()).toBe(0);
    expect(f.room().disconnect).toHaveBeenCalledWith(false);
    await expect(f.session.setTrack("audio", null)).resolves.toBeUndefined();
    const again = f.session.connect({ url: "wss://media.test", token: "t" });
    await flush();
    expect(FakeRoom.made).toHaveLength(2);
    FakeRoom.made[1]!.connection.resolve();
    await again;
  });
});

describe("room events", () => {
  test("the state table: reconnecting, signal reconnecting, reconnected, subscription failure, disconnected", async () => {
    const f = setup();
    await f.connected();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const E = LiveKit.RoomEvent;
    f.room().emit(E.Reconnecting);
    f.room().emit(E.Reconnected);
    f.room().emit(E.SignalReconnecting);
    f.room().emit(E.Reconnected);
    f.room().emit(E.TrackSubscriptionFailed, "TR_1", { identity: "p-1:x" }, "not found");
    expect(warn).toHaveBeenCalledWith("Quillmoor SFU subscription failed", "not found");
    const voice = remote("p-1:x", "audio", LiveKit.Track.Source.Microphone);
    f.room().emit(E.TrackSubscribed, ...voice.args);
    f.room().emit(E.Disconnected, LiveKit.DisconnectReason.SIGNAL_CLOSE);
    f.room().emit(E.Reconnecting);
    expect(f.states).toEqual([
      ["connecting"],
      ["connected"],
      ["reconnecting"],
      ["connected"],
      ["reconnecting"],
      ["connected"],
      ["connected", "Не удалось получить поток участника."],
      ["disconnected", "Связь с медиасервером потеряна. Попробуй войти в комнату заново."],
    ]);
    expect(f.tracks.map(([id, kind, stream]) => [id, kind, stream === null])).toEqual([
      ["p-1", "audio", false],
      ["p-1", "audio", true],
    ]);
    await expect(f.session.setEnabled("audio", true)).rejects.toThrow(SESSION_TEXTS.noConnection);
  });

  test("remote tracks map to the identity before the first colon and to a kind by source", async () => {
    const f = setup();
    await f.connected();
    const S = LiveKit.Track.Source;
    const cases = [
      remote("p-1:device:7", "audio", S.Microphone),
      remote("p-1:device:7", "video", S.Camera),
      remote("p-1:device:7", "video", S.ScreenShare),
      remote("p-1:device:7", "audio", S.ScreenShareAudio),
      remote("p-2:z", "video", S.Unknown),
      remote("nocolon", "audio", S.Microphone),
      remote(":leading", "audio", S.Microphone),
    ];
    for (const item of cases) f.room().emit(LiveKit.RoomEvent.TrackSubscribed, ...item.args);
    expect(f.tracks.map(([id, kind]) => `${id}/${kind}`)).toEqual(["p-1/audio", "p-1/camera", "p-1/screen", "p-1/screenAudio", "p-2/camera"]);
    expect(f.registered.map((entry) => entry.stream)).toEqual([f.tracks[1]![2], f.tracks[2]![2], f.tracks[4]![2]]);

    // The same subscription again changes nothing; a new track of the kind replaces the old one.
    f.room().emit(LiveKit.RoomEvent.TrackSubscribed, ...cases[1]!.args);
    expect(f.tracks).toHaveLength(5);
    const newer = remote("p-1:device:7", "video", S.Camera);
    f.room().emit(LiveKit.RoomEvent.TrackSubscribed, ...newer.args);
    expect(f.registered[0]!.release).toHaveBeenCalledOnce();
    expect(f.tracks.at(-1)!.slice(0, 2)).toEqual(["p-1", "camera"]);

    // An unsubscription of the replaced track releases nothing; of the current one, it does.
    f.room().emit(LiveKit.RoomEvent.TrackUnsubscribed, ...cases[1]!.args);
    expect(f.tracks).toHaveLength(6);
    f.room().emit(LiveKit.RoomEvent.TrackUnsubscribed, ...newer.args);
    expect(f.tracks.at(-1)).toEqual(["p-1", "camera", null]);
    expect(f.registered[3]!.release).toHaveBeenCalledOnce();

    f.room().emit(LiveKit.RoomEvent.TrackUnpublished, cases[2]!.publication, cases[2]!.participant);
    expect(f.tracks.at(-1)).toEqual(["p-1", "screen", null]);
    f.room().emit(LiveKit.RoomEvent.ParticipantDisconnected, { identity: "p-1:device:7" });
    expect(f.tracks.slice(-2).map(([id, kind, stream]) => [id, kind, stream])).toEqual([
      ["p-1", "audio", null],
      ["p-1", "screenAudio", null],
    ]);
    f.session.disconnect();
    expect(f.tracks.at(-1)).toEqual(["p-2", "camera", null]);
    expect(f.registered[2]!.release).toHaveBeenCalledOnce();
    expect(f.room().listenerCount()).toBe(0);
    expect(f.room().disconnect).toHaveBeenCalledWith(false);
  });
});

describe("operation queue", () => {
  test("operations wait for the connection and run one after another; a failing step rejects only its caller", async () => {
    const f = setup();
    const connecting = f.session.connect({ url: "wss://media.test", token: "t" });
    const microphone = inputTrack("audio");
    const order: string[] = [];
    const sending = f.session.setTrack("audio", asTrack(microphone)).then(() => order.push("audio"));
    const enabling = f.session.setEnabled("audio", false).then(() => order.push("enabled"));
    const badQuality = expect(f.session.setQuality("camera", { maxBitrate: -1 })).rejects.toThrow(SESSION_TEXTS.badQuality);
    await flush();
    expect(f.room().localParticipant.publishTrack).not.toHaveBeenCalled();
    // The request is taken at once, before the queue reaches it.
    expect(microphone.enabled).toBe(false);

    const gate = deferred();
    f.room().publishGate = gate.promise;
    f.room().connection.resolve();
    await connecting;
    await flush();
    expect(order).toEqual([]);
    gate.resolve();
    await Promise.all([sending, enabling]);
    expect(order).toEqual(["audio", "enabled"]);
    await badQuality;

    const published = f.room().published[0]!;
    expect(published.options).toEqual({ source: "microphone", name: "quillmoor-audio", simulcast: false, stopMicTrackOnMute: false });
    expect(published.track.userProvidedTrack).toBe(true);
    expect(published.track.isMuted).toBe(true);

    // A step that fails leaves the chain going.
    f.room().localParticipant.unpublishTrack.mockRejectedValueOnce(new Error("gone"));
    const other = inputTrack("audio");
    await expect(f.session.setTrack("audio", asTrack(other))).rejects.toThrow("gone");
    await expect(f.session.setEnabled("audio", true)).resolves.toBeUndefined();
  });

  test("setTrack checks the track, publishes the same input once and removes with null", async () => {
    const f = setup();
    await f.connected();
    const microphone = inputTrack("audio");
    await expect(f.session.setTrack("audio", asTrack(inputTrack("video")))).rejects.toThrow(SESSION_TEXTS.badTrack);
    await expect(f.session.setTrack("camera", asTrack(inputTrack("audio")))).rejects.toThrow(SESSION_TEXTS.badTrack);
    const ended = { ...inputTrack("audio"), readyState: "ended" as MediaStreamTrackState };
    await expect(f.session.setTrack("audio", asTrack(ended))).rejects.toThrow(SESSION_TEXTS.badTrack);

    await f.session.setTrack("audio", asTrack(microphone));
    await f.session.setTrack("audio", asTrack(microphone));
    expect(f.room().localParticipant.publishTrack).toHaveBeenCalledTimes(1);
    await f.session.setTrack("audio", null);
    expect(f.room().localParticipant.unpublishTrack).toHaveBeenCalledWith(f.room().published[0]!.track, false);
    expect(microphone.stop).not.toHaveBeenCalled();

    const sound = inputTrack("audio");
    await f.session.setTrack("screenAudio", asTrack(sound));
    expect(f.room().published[1]!.options).toMatchObject({
      source: "screen_share_audio",
      name: "quillmoor-screenAudio",
      forceStereo: true,
      audioPreset: { maxBitrate: 128_000 },
      dtx: false,
    });
  });

  test("a capture that stopped before its turn, and a session closed during a publish, fail with their texts", async () => {
    const f = setup();
    await f.connected();
    const gate = deferred();
    f.room().publishGate = gate.promise;
    const first = f.session.setTrack("audio", asTrack(inputTrack("audio")));
    const camera = inputTrack("video", { width: 1280, height: 720 });
    const second = f.session.setTrack("camera", asTrack(camera));
    camera.readyState = "ended";
    await flush();
    f.session.disconnect();
    gate.resolve();
    await expect(first).rejects.toThrow(SESSION_TEXTS.closedDuringPublish);
    await expect(second).rejects.toThrow(SESSION_TEXTS.closed);
    expect(f.room().localParticipant.unpublishTrack).toHaveBeenCalledWith(f.room().published[0]!.track, false);

    const g = setup();
    await g.connected();
    const stopped = inputTrack("video");
    const gate2 = deferred();
    g.room().publishGate = gate2.promise;
    const blocking = g.session.setTrack("audio", asTrack(inputTrack("audio")));
    const late = g.session.setTrack("camera", asTrack(stopped));
    stopped.readyState = "ended";
    gate2.resolve();
    await blocking;
    await expect(late).rejects.toThrow(SESSION_TEXTS.captureStopped);
  });

  test("with no connection a null track resolves and a track rejects", async () => {
    const f = setup();
    await expect(f.session.setTrack("camera", null)).resolves.toBeUndefined();
    await expect(f.session.setTrack("audio", asTrack(inputTrack("audio")))).rejects.toThrow(SESSION_TEXTS.noConnection);
  });
});

describe("video layers", () => {
  test.each([
    [
      "a 1920 × 1080 camera at 4 Mbit/s and 30 fps",
      { width: 1920, height: 1080 },
      { maxBitrate: 4_000_000, maxFramerate: 30 },
      [
        [640, 360, 500_000, 15],
        [1280, 720, 1_600_000, 30],
      ],
      { maxBitrate: 4_000_000, maxFramerate: 30 },
    ],
    [
      "a 1280 × 720 camera at 1.5 Mbit/s with no frame-rate limit",
      { width: 1280, height: 720 },
      { maxBitrate: 1_500_000, maxFramerate: null },
      [
        [320, 180, 180_000, 15],
        [640, 360, 600_000, 30],
      ],
      { maxBitrate: 1_500_000 },
    ],
    ["a camera of unknown size and no quality", {}, undefined, [[320, 180, 180_000, 15], [640, 360, 600_000, 30]], { maxBitrate: 1_500_000 }],
  ])("%s is published with its lower layers", async (_case, settings, quality, layers, top) => {
    const f = setup();
    await f.connected();
    await f.session.setTrack("camera", asTrack(inputTrack("video", settings)), quality);
    const options = f.room().published[0]!.options;
    expect(options).toMatchObject({ source: "camera", name: "quillmoor-camera", simulcast: true, videoCodec: "vp8", degradationPreference: "balanced" });
    expect(options.videoEncoding).toEqual(top);
    expect(options.videoSimulcastLayers!.map((preset) => [preset.width, preset.height, preset.encoding.maxBitrate, preset.encoding.maxFramerate])).toEqual(layers);
  });

  test("a screen gets its own default bitrate and the screen-share options", async () => {
    const f = setup();
    await f.connected();
    await f.session.setTrack("screen", asTrack(inputTrack("video", { width: 2560, height: 1440 })));
    const options = f.room().published[0]!.options;
    expect(options.screenShareEncoding).toEqual({ maxBitrate: 2_500_000 });
    expect(options.screenShareSimulcastLayers!.map((preset) => [preset.width, preset.height])).toEqual([
      [640, 360],
      [1280, 720],
    ]);
  });

  const encodings = (applied: RTCRtpEncodingParameters[]) =>
    applied.map((encoding) => [encoding.scaleResolutionDownBy, encoding.maxBitrate, encoding.maxFramerate]);

  test.each([
    [
      "below 1080",
      { width: 1280, height: 720 },
      { maxBitrate: 2_000_000, maxFramerate: 24 },
      [
        [4, 180_000, 15],
        [2, 700_000, 24],
        [1, 2_000_000, 24],
      ],
    ],
    [
      "1080 and above",
      { width: 1920, height: 1080 },
      { maxBitrate: 4_000_000, maxFramerate: 60 },
      [
        [3, 500_000, 15],
        [1.5, 1_600_000, 30],
        [1, 4_000_000, 60],
      ],
    ],
    [
      "without a frame-rate limit",
      { width: 640, height: 360 },
      { maxBitrate: 1_000_000, maxFramerate: null },
      [
        [2, 150_000, 15],
        [1, 400_000, 30],
        [1, 1_000_000, undefined],
      ],
    ],
  ])("a quality change re-applies the layer rule %s", async (_case, settings, quality, expected) => {
    const f = setup();
    await f.connected();
    const { sender, applied } = fakeSender(3);
    f.room().nextSender = () => sender;
    await f.session.setTrack("camera", asTrack(inputTrack("video", settings)), { maxBitrate: 1_500_000 });
    await f.session.setQuality("camera", quality);
    expect(encodings(applied[0]!)).toEqual(expected);
    // The same quality again changes nothing.
    await f.session.setQuality("camera", quality);
    expect(applied).toHaveLength(1);
  });

  test.each([
    ["succeeds on the third attempt", ["InvalidModificationError", "InvalidModificationError"], 3, true],
    ["gives up after three refusals", ["InvalidModificationError", "InvalidModificationError", "InvalidModificationError"], 3, false],
    ["stops at once on another error", ["InvalidStateError"], 1, false],
  ])("a refused sender change %s", async (_case, failures, calls, succeeds) => {
    const f = setup();
    await f.connected();
    const refusals: string[] = [];
    const { sender, applied } = fakeSender(3, refusals);
    f.room().nextSender = () => sender;
    await f.session.setTrack("camera", asTrack(inputTrack("video", { width: 1280, height: 720 })));
    refusals.push(...failures);
    const change = f.session.setQuality("camera", { maxBitrate: 900_000 });
    if (succeeds) await change;
    else await expect(change).rejects.toThrow(failures[0]);
    expect(sender.setParameters).toHaveBeenCalledTimes(calls);
    // Every attempt reads the parameters anew.
    expect(sender.getParameters).toHaveBeenCalledTimes(calls);
    expect(applied).toHaveLength(succeeds ? 1 : 0);
  });

  test("a layer refresh applies the rule only when the picture's size changed", async () => {
    const f = setup();
    await f.connected();
    const { sender, applied } = fakeSender(3);
    f.room().nextSender = () => sender;
    let settings: MediaTrackSettings = { width: 1280, height: 720 };
    const camera = { ...inputTrack("video"), getSettings: () => settings };
    await f.session.setTrack("camera", asTrack(camera), { maxBitrate: 3_000_000 });
    await f.session.refreshVideoLayers("camera");
    expect(applied).toHaveLength(0);
    settings = { width: 1920, height: 1080 };
    await f.session.refreshVideoLayers("camera");
    expect(encodings(applied[0]!)).toEqual([
      [3, 450_000, 15],
      [1.5, 1_200_000, 30],
      [1, 3_000_000, 30],
    ]);
    await f.session.refreshVideoLayers("camera");
    expect(applied).toHaveLength(1);
  });
});

describe("enablement and disconnect", () => {
  test("a disabled kind is published muted and follows later requests; disconnect leaves the inputs running", async () => {
    const f = setup();
    await f.connected();
    const camera = inputTrack("video", { width: 1280, height: 720 });
    await f.session.setEnabled("camera", false);
    await f.session.setTrack("camera", asTrack(camera));
    const local = f.room().published[0]!.track;
    expect(local.mute).toHaveBeenCalled();
    expect(camera.enabled).toBe(false);
    await f.session.setEnabled("camera", true);
    expect(camera.enabled).toBe(true);
    expect(local.isMuted).toBe(false);

    f.session.disconnect();
    expect(f.room().disconnect).toHaveBeenCalledWith(false);
    expect(camera.stop).not.toHaveBeenCalled();
    await expect(f.session.setQuality("camera", { maxBitrate: 1_000_000 })).rejects.toThrow(SESSION_TEXTS.noConnection);
    // The wrapper may connect again.
    const again = f.session.connect({ url: "wss://media.test", token: "t" });
    await flush();
    FakeRoom.made[1]!.connection.resolve();
    await again;
    expect(f.states.at(-1)).toEqual(["connected"]);
  });

  test("a disconnect while the connection is still being made reports nothing more", async () => {
    const f = setup();
    const connecting = f.session.connect({ url: "wss://media.test", token: "t" });
    const queued = f.session.setEnabled("audio", true);
    await flush();
    f.session.disconnect();
    f.room().connection.reject(new Error("Client initiated disconnect"));
    await expect(connecting).rejects.toThrow("Client initiated disconnect");
    await expect(queued).rejects.toThrow();
    expect(f.states).toEqual([["connecting"]]);
  });
});
