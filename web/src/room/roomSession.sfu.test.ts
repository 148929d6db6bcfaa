// A stay on the media server path: the room session with the media server
// session behind its lazy loader, against the stand-in LiveKit room.
import * as LiveKit from "livekit-client";
import { beforeEach, expect, test, vi } from "vitest";
import { createDeviceStorage } from "../platform/deviceStorage";
import { createMediaServerSession } from "../media/sfu/session";
import { createLazyMediaServerSession } from "../media/sfu/lazySession";
import { FakeSocket } from "../testing/testSocket";
import { asTrack, fakeSdk, FakeLocalTrack, FakeRoom, inputTrack, remoteTrack } from "../testing/fakeLiveKit";
import { createRoomSession, type RoomSession } from "./roomSession";
import { participant } from "../testing/participants";

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

let socket: FakeSocket;
let session: RoomSession;
let notices: Array<[string, string]>;
let registered: MediaStream[];

beforeEach(() => {
  FakeRoom.made = [];
  FakeLocalTrack.made = [];
  socket = new FakeSocket();
  notices = [];
  registered = [];
  session = createRoomSession({
    socket,
    serverOrigin: () => "https://voice.test",
    notify: (sound, text) => notices.push([sound, text]),
    capture: { available: () => true, getUserMedia: async () => microphone() },
    storage: createDeviceStorage(() => null),
    transport: { mediaTransport: "sfu", iceServers: [] },
    fetchImpl: async () => new Response(JSON.stringify({ mediaTransport: "sfu" })),
    mediaServer: (callbacks) =>
      createLazyMediaServerSession({ ...callbacks, incomingVideo: { register: (stream) => (registered.push(stream), () => undefined) } }, async () => ({
        createMediaServerSession: (options) =>
          createMediaServerSession({
            ...options,
            loadSdk: async () => fakeSdk,
            createStream: (track) => ({ id: `stream-${track.id}`, getTracks: () => [track] }) as unknown as MediaStream,
          }),
      })),
    outgoingLimits: (kind) => (kind === "camera" ? { maxBitrate: 2_000_000, maxFramerate: 24 } : null),
  });
  session.start();
  socket.serverConnect("me-1");
  socket.fire("room:list", [{ id: "lobby", name: "Лобби", topic: "", count: 0 }]);
  session.setDisplayName("Алекс");
});

let lastMicrophone: ReturnType<typeof inputTrack>;
function microphone(): MediaStream {
  lastMicrophone = inputTrack("audio");
  const track = asTrack(lastMicrophone);
  return { getTracks: () => [track], getAudioTracks: () => [track] } as unknown as MediaStream;
}

async function joinWithGrant(media: unknown = { url: "wss://media.test", token: "token" }) {
  await session.join();
  socket.lastOf("room:join").ack!({ ok: true, self: participant("me-1", "Алекс"), peers: [participant("p-2", "Боря")], media });
  await flush();
}

test("a stay: connect, send the microphone, receive a voice, send the camera with its limits, lose and regain the media server, leave", async () => {
  await joinWithGrant();
  expect(session.getState()).toMatchObject({ joined: true, mediaMode: "sfu", mediaState: "connecting" });
  const room = FakeRoom.made[0]!;
  expect(room.connect).toHaveBeenCalledWith("wss://media.test", "token", { autoSubscribe: true });
  room.connection.resolve();
  await vi.waitFor(() => expect(notices).toContainEqual(["join", "Ты вошёл в «Лобби»"]));
  expect(session.getState().mediaState).toBe("connected");
  expect(room.published.map(({ track, options }) => [track.mediaStreamTrack, options.name])).toEqual([[lastMicrophone, "quillmoor-audio"]]);

  const voice = remoteTrack("p-2:device-1", "audio", LiveKit.Track.Source.Microphone);
  room.emit(LiveKit.RoomEvent.TrackSubscribed, ...voice.args);
  expect(session.getState().remoteMedia.get("p-2")?.audio?.getTracks()).toEqual([voice.track.mediaStreamTrack]);
  const strangers = remoteTrack("intruder", "audio", LiveKit.Track.Source.Microphone);
  room.emit(LiveKit.RoomEvent.TrackSubscribed, ...strangers.args);
  expect([...session.getState().remoteMedia.keys()]).toEqual(["p-2"]);

  await session.sendTrack("camera", asTrack(inputTrack("video", { width: 1280, height: 720 })));
  expect(room.published[1]!.options).toMatchObject({ name: "quillmoor-camera", videoEncoding: { maxBitrate: 2_000_000, maxFramerate: 24 } });

  room.emit(LiveKit.RoomEvent.Reconnecting);
  expect(session.getState()).toMatchObject({ mediaState: "reconnecting", error: "Восстанавливаем связь с медиасервером…" });
  room.emit(LiveKit.RoomEvent.Reconnected);
  expect(session.getState()).toMatchObject({ mediaState: "connected", error: "" });
  room.emit(LiveKit.RoomEvent.Disconnected);
  expect(session.getState()).toMatchObject({
    joined: true,
    mediaState: "disconnected",
    error: "Связь с медиасервером потеряна. Попробуй войти в комнату заново.",
  });
  expect(session.getState().remoteMedia.get("p-2")?.audio).toBeNull();
  expect(notices.filter(([sound]) => sound !== "join")).toEqual([
    ["connection-lost", "Голосовая связь прервана. Переподключаемся…"],
    ["reconnected", "Голосовая связь восстановлена"],
    ["connection-lost", "Голосовая связь прервана. Переподключаемся…"],
  ]);

  session.leave();
  await flush();
  expect(room.disconnect).toHaveBeenCalledWith(false);
  expect(lastMicrophone.stop).toHaveBeenCalled();
  expect(session.getState()).toMatchObject({ joined: false, mediaMode: "mesh", mediaState: null });
});

test.each([
  ["a refused grant", new Error("could not establish signal connection: invalid token"), "Не удалось подключиться к медиасерверу: could not establish signal connection: invalid token"],
  ["an unreachable server without a message", new Error(""), "Не удалось подключиться к медиасерверу."],
])("%s ends the stay with the media failure text", async (_case, error, text) => {
  await joinWithGrant();
  FakeRoom.made[0]!.connection.reject(error);
  await vi.waitFor(() => expect(session.getState().joined).toBe(false));
  expect(session.getState()).toMatchObject({ error: text, mediaMode: "mesh", mediaState: null });
  expect(socket.sentOf("room:leave")).toHaveLength(1);
  // The session reports "disconnected" before the connect fails: that state gives the
  // one notice, and the failure adds none.
  expect(notices).toEqual([["connection-lost", "Голосовая связь прервана. Переподключаемся…"]]);
});

test("leaving while the session is still loading connects nothing", async () => {
  await session.join();
  socket.lastOf("room:join").ack!({ ok: true, self: participant("me-1", "Алекс"), peers: [], media: { url: "wss://media.test", token: "t" } });
  session.leave();
  await flush();
  await flush();
  expect(FakeRoom.made).toEqual([]);
  expect(session.getState()).toMatchObject({ joined: false, mediaState: null, error: "" });
  expect(notices).toEqual([["leave", "Ты покинул канал"]]);
});

test("push-to-talk opening that the media server refuses says so and shows the microphone off", async () => {
  await joinWithGrant();
  FakeRoom.made[0]!.connection.resolve();
  await vi.waitFor(() => expect(FakeRoom.made[0]!.published).toHaveLength(1));
  const published = FakeLocalTrack.made[0]!;
  session.setMicrophoneGate(false);
  await vi.waitFor(() => expect(published.mute).toHaveBeenCalled());

  published.unmute.mockRejectedValueOnce(new Error("unmute refused"));
  session.setMicrophoneGate(true);
  await vi.waitFor(() => expect(session.getState().error).toBe("Не удалось передать состояние микрофона медиасерверу. Попробуй переключить микрофон снова."));
  expect(session.getState().microphoneMuted).toBe(true);
  expect(session.getState().participants[0]).toMatchObject({ id: "me-1", muted: true });
  expect(socket.lastOf("peer:state").payload).toEqual({ muted: true });
  expect(lastMicrophone.enabled).toBe(false);

  // The microphone button tries again.
  await session.toggleMicrophone();
  await vi.waitFor(() => expect(published.isMuted).toBe(false));
  expect(session.getState().microphoneMuted).toBe(false);
  expect(lastMicrophone.enabled).toBe(true);
});
