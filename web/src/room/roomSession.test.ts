import { beforeEach, describe, expect, test, vi } from "vitest";
import { createDeviceStorage, type DeviceStorage } from "../platform/deviceStorage";
import { CHAT_LIMIT, createRoomSession, type Capture, type MediaServerSession, type MeshPath, type RoomSession } from "./roomSession";
import type { Participant } from "../signalling/signallingPayloads";
import { FakeSocket } from "../testing/testSocket";
import type { TransportPreference } from "../signalling/transport";
import { participant } from "../testing/participants";

class FakeTrack {
  enabled = true;
  readyState: "live" | "ended" = "live";
  private ended: Array<() => void> = [];
  stop = vi.fn(() => {
    this.readyState = "ended";
  });
  addEventListener(_type: string, listener: () => void) {
    this.ended.push(listener);
  }
  applyConstraints = vi.fn(async () => undefined);
  /** The device went away. */
  end() {
    this.readyState = "ended";
    for (const listener of this.ended) listener();
  }
}

function fakeStream() {
  const track = new FakeTrack();
  const stream = { getTracks: () => [track], getAudioTracks: () => [track] } as unknown as MediaStream;
  return { stream, track };
}

/** A microphone prompt the test answers. */
function promptCapture() {
  const prompts: Array<{ resolve: (stream: MediaStream) => void; reject: (error: unknown) => void }> = [];
  const capture: Capture = {
    available: () => true,
    getUserMedia: () => new Promise((resolve, reject) => prompts.push({ resolve, reject })),
  };
  return { capture, prompts };
}

const ROOMS = [
  { id: "lobby", name: "Лобби", topic: "", count: 0 },
  { id: "games", name: "Игры", topic: "вечером", count: 2 },
];

function memoryStorage(): DeviceStorage {
  const map = new Map<string, string>();
  return createDeviceStorage(() => ({
    getItem: (key) => map.get(key) ?? null,
    setItem: (key, value) => void map.set(key, value),
    removeItem: (key) => void map.delete(key),
  }));
}

function deferred() {
  let resolve!: () => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<void>((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

let socket: FakeSocket;
let session: RoomSession;
let notices: Array<[string, string]>;
let prompts: ReturnType<typeof promptCapture>["prompts"];
let transport: TransportPreference;
let storage: DeviceStorage;

function makeSession(capture?: Capture, mesh: MeshPath | null = null) {
  const prompt = promptCapture();
  prompts = prompt.prompts;
  session = createRoomSession({
    socket,
    serverOrigin: () => "https://voice.test",
    notify: (sound, text) => notices.push([sound, text]),
    capture: capture ?? prompt.capture,
    storage,
    transport,
    mesh,
    fetchImpl: async () => new Response(JSON.stringify({ mediaTransport: "mesh", iceServers: [] })),
  });
  session.start();
  socket.serverConnect("me-1");
  socket.fire("room:list", ROOMS);
  session.setDisplayName("  Алекс ");
}

/** Starts a join and lets it reach the microphone prompt. */
async function startJoin() {
  const joining = session.join();
  await flush();
  return joining;
}

async function joinRoom(peers: Participant[] = []) {
  const joining = startJoin();
  await flush();
  const { stream, track } = fakeStream();
  prompts.at(-1)!.resolve(stream);
  await joining;
  socket.lastOf("room:join").ack!({ ok: true, self: participant(socket.id!, "Алекс"), peers });
  return { stream, track };
}

beforeEach(() => {
  socket = new FakeSocket();
  notices = [];
  transport = { mediaTransport: "mesh", iceServers: [] };
  storage = memoryStorage();
  makeSession();
});

describe("join", () => {
  test("a successful join sends the trimmed name and shows self first, then the others", async () => {
    await joinRoom([participant("p-2", "Боря")]);
    expect(socket.lastOf("room:join").payload).toEqual({
      name: "Алекс",
      roomId: "lobby",
      muted: false,
      mediaProtocol: "sfu-v1",
      screenAudioSupported: true,
    });
    const state = session.getState();
    expect(state.joined).toBe(true);
    expect(state.participants.map((p) => p.id)).toEqual(["me-1", "p-2"]);
    expect(storage.getItem("quillmoor-name")).toBe("Алекс");
    expect(notices).toEqual([["join", "Ты вошёл в «Лобби»"]]);
  });

  test.each([
    ["no room", () => socket.fire("room:list", []), "Каналов пока нет. Создай канал через кнопку «+» слева."],
    ["offline", () => socket.serverDisconnect(), "Пока нет связи с сервером. Проверь адрес и попробуй снова."],
  ])("refuses to start with %s", async (_case, arrange, error) => {
    arrange();
    await session.join();
    expect(session.getState().error).toBe(error);
    expect(socket.sentOf("room:join")).toHaveLength(0);
  });

  test("pressing join twice abandons the first attempt and stops its microphone", async () => {
    const first = startJoin();
    const second = startJoin();
    await flush();
    const one = fakeStream();
    const two = fakeStream();
    prompts[0]!.resolve(one.stream);
    prompts[1]!.resolve(two.stream);
    await Promise.all([first, second]);
    expect(one.track.stop).toHaveBeenCalled();
    expect(two.track.stop).not.toHaveBeenCalled();
    expect(socket.sentOf("room:join")).toHaveLength(1);
  });

  test("choosing another room while the join is under way names the joined room everywhere", async () => {
    const joining = startJoin();
    await flush();
    session.selectRoom("games");
    prompts[0]!.resolve(fakeStream().stream);
    await joining;
    expect(socket.lastOf("room:join").payload).toMatchObject({ roomId: "lobby" });
    socket.lastOf("room:join").ack!({ ok: true, self: participant("me-1", "Алекс"), peers: [] });
    expect(notices).toEqual([["join", "Ты вошёл в «Лобби»"]]);
    expect(session.currentRoom()?.name).toBe("Лобби");
    expect(session.getState().selectedRoomId).toBe("lobby");
  });

  test.each([
    ["a signalling drop", () => socket.serverDisconnect()],
    ["leaving", () => session.leave()],
  ])("two joins sent, then %s: both microphones stop though neither acknowledgement arrives", async (_case, end) => {
    const opened: Array<ReturnType<typeof fakeStream>> = [];
    for (const index of [0, 1]) {
      const joining = startJoin();
      await flush();
      opened.push(fakeStream());
      prompts[index]!.resolve(opened[index]!.stream);
      await joining;
    }
    expect(socket.sentOf("room:join")).toHaveLength(2);
    end();
    for (const { track } of opened) expect(track.stop).toHaveBeenCalled();
    expect(session.microphoneStream()).toBeNull();
  });

  test("a stale acknowledgement stops only its own microphone and changes nothing", async () => {
    const joining = startJoin();
    await flush();
    const first = fakeStream();
    prompts[0]!.resolve(first.stream);
    await joining;
    const staleAck = socket.lastOf("room:join").ack!;
    // A second attempt started meanwhile.
    const again = startJoin();
    await flush();
    staleAck({ ok: true, self: participant("me-1", "Алекс"), peers: [] });
    expect(first.track.stop).toHaveBeenCalled();
    expect(session.getState().joined).toBe(false);
    const second = fakeStream();
    prompts[1]!.resolve(second.stream);
    await again;
    socket.lastOf("room:join").ack!({ ok: true, self: participant("me-1", "Алекс"), peers: [] });
    expect(session.getState().joined).toBe(true);
    expect(second.track.stop).not.toHaveBeenCalled();
  });

  test("a reconnection during the microphone prompt ends the attempt with its text", async () => {
    const joining = startJoin();
    await flush();
    socket.serverDisconnect();
    socket.serverConnect("me-2");
    const { stream, track } = fakeStream();
    prompts[0]!.resolve(stream);
    await joining;
    // The disconnect increased the generation: the attempt stops silently.
    expect(track.stop).toHaveBeenCalled();
    expect(socket.sentOf("room:join")).toHaveLength(0);
  });

  test("a reconnection before the acknowledgement ends in no stay", async () => {
    const joining = startJoin();
    await flush();
    const { stream, track } = fakeStream();
    prompts[0]!.resolve(stream);
    await joining;
    const ack = socket.lastOf("room:join").ack!;
    // The id changes without a disconnect event reaching us first.
    socket.id = "me-2";
    ack({ ok: true, self: participant("me-1", "Алекс"), peers: [] });
    expect(session.getState()).toMatchObject({
      joined: false,
      error: "Связь с сервером изменилась во время входа. Попробуй войти ещё раз.",
    });
    expect(track.stop).toHaveBeenCalled();
  });

  test.each([
    ["a refusal shows the server's text", { ok: false, error: "Такого канала больше нет. Выбери другой." }, "Такого канала больше нет. Выбери другой."],
    ["a refusal without a text shows the general one", { ok: false }, "Не удалось войти в канал. Попробуй ещё раз."],
    ["a malformed answer shows the general text", "garbage", "Не удалось войти в канал. Попробуй ещё раз."],
    [
      "a self of another connection is stale",
      { ok: true, self: participant("someone", "X"), peers: [] },
      "Сервер вернул устаревшие данные входа. Обнови Quillmoor на сервере и попробуй снова.",
    ],
    ["a missing self is stale", { ok: true, peers: [] }, "Сервер вернул устаревшие данные входа. Обнови Quillmoor на сервере и попробуй снова."],
  ])("%s", async (_case, answer, error) => {
    const joining = startJoin();
    await flush();
    const { stream, track } = fakeStream();
    prompts[0]!.resolve(stream);
    await joining;
    socket.lastOf("room:join").ack!(answer);
    expect(session.getState()).toMatchObject({ joined: false, error });
    expect(track.stop).toHaveBeenCalled();
  });

  test("a server that prefers the media server but grants none is left again", async () => {
    const fetchSfu = createRoomSession({
      socket,
      serverOrigin: () => "https://voice.test",
      notify: () => undefined,
      capture: { available: () => false, getUserMedia: async () => fakeStream().stream },
      storage,
      transport,
      fetchImpl: async () => new Response(JSON.stringify({ mediaTransport: "sfu" })),
    });
    fetchSfu.start();
    socket.fire("room:list", ROOMS);
    await fetchSfu.join();
    socket.lastOf("room:join").ack!({ ok: true, self: participant("me-1", "A"), peers: [] });
    expect(fetchSfu.getState().error).toBe("Сервер не выдал доступ к медиасерверу. Попробуй войти заново.");
    expect(socket.sentOf("room:leave").length).toBeGreaterThan(0);
  });

  test("the microphone is asked for while the media settings are on their way; the join waits for both", async () => {
    const settings = deferred();
    const prompt = promptCapture();
    const parallel = createRoomSession({
      socket,
      serverOrigin: () => "https://voice.test",
      notify: () => undefined,
      capture: prompt.capture,
      storage,
      transport,
      fetchImpl: async () => {
        await settings.promise;
        return new Response(JSON.stringify({ mediaTransport: "sfu" }));
      },
    });
    parallel.start();
    socket.fire("room:list", ROOMS);
    const joining = parallel.join();
    await flush();
    expect(prompt.prompts).toHaveLength(1);
    prompt.prompts[0]!.resolve(fakeStream().stream);
    await flush();
    expect(socket.sentOf("room:join")).toHaveLength(0);
    settings.resolve();
    await joining;
    expect(transport.mediaTransport).toBe("sfu");
    expect(socket.lastOf("room:join").payload).toMatchObject({ muted: false });
  });

  test.each([
    ["NotAllowedError", "permission-denied"],
    ["NotFoundError", "device-unavailable"],
  ])("a microphone refusal (%s) still joins, muted, with a warning", async (name, warning) => {
    const joining = startJoin();
    await flush();
    prompts[0]!.reject(Object.assign(new Error("no"), { name }));
    await joining;
    expect(socket.lastOf("room:join").payload).toMatchObject({ muted: true });
    socket.lastOf("room:join").ack!({ ok: true, self: participant("me-1", "Алекс"), peers: [] });
    expect(session.getState()).toMatchObject({ joined: true, microphoneMuted: true, audioWarning: warning });
  });
});

test("a microphone turned on while leaving is stopped and stays out of the next stay", async () => {
  let sent!: () => void;
  const mesh = {
    connect: vi.fn(),
    disconnect: vi.fn(),
    closeAll: vi.fn(),
    replaceTrack: vi.fn(async () => undefined),
    enableMicrophone: vi.fn(() => new Promise<void>((resolve) => (sent = resolve))),
  } as unknown as MeshPath;
  makeSession(undefined, mesh);
  const joining = startJoin();
  await flush();
  prompts[0]!.reject(Object.assign(new Error("no"), { name: "NotAllowedError" }));
  await joining;
  socket.lastOf("room:join").ack!({ ok: true, self: participant("me-1", "Алекс"), peers: [] });

  const unmuting = session.toggleMicrophone();
  await flush();
  const { stream, track } = fakeStream();
  prompts[1]!.resolve(stream);
  await vi.waitFor(() => expect(mesh.enableMicrophone).toHaveBeenCalledWith(track));
  session.leave();
  const statesBefore = socket.sentOf("peer:state").length;
  sent();
  await unmuting;

  expect(track.stop).toHaveBeenCalled();
  expect(session.microphoneStream()).toBeNull();
  expect(socket.sentOf("peer:state")).toHaveLength(statesBefore);
  expect(session.getState()).toMatchObject({ joined: false, microphoneBusy: false });
});

test("microphone processing is read again at start and written back", () => {
  const created = createRoomSession({ socket, serverOrigin: () => "https://voice.test", notify: () => undefined, storage, transport });
  // Changed between loading and start, as safe mode does.
  storage.setItem("qm-echo-cancellation", "true");
  storage.setItem("qm-noise-suppression", "off");
  const stop = created.start();
  expect(created.getState().processing).toEqual({ noiseSuppression: true, echoCancellation: true, autoGainControl: false });
  expect([storage.getItem("qm-noise-suppression"), storage.getItem("qm-echo-cancellation"), storage.getItem("qm-auto-gain-control")]).toEqual([
    "true",
    "true",
    "false",
  ]);
  stop();
});

describe("in a room", () => {
  test("received media land in the participant's entry; an extra video is kept once per track", async () => {
    await joinRoom([participant("p-2", "Боря")]);
    const video = (...ids: string[]) => ({ getTracks: () => ids.map((id) => ({ id })) }) as unknown as MediaStream;
    const camera = video("cam");
    session.setRemoteMedia("p-2", "camera", camera);
    session.addExtraVideo("p-2", video("x1"));
    session.addExtraVideo("p-2", video("x1"));
    session.addExtraVideo("p-2", video("x2", "x1"));
    session.addExtraVideo("p-2", video("x3"));
    const entry = session.getState().remoteMedia.get("p-2")!;
    expect(entry.camera).toBe(camera);
    expect(entry.extraVideo.map((stream) => stream.getTracks().map((track) => track.id))).toEqual([["x1"], ["x3"]]);

    session.leave();
    session.addExtraVideo("p-2", video("x4"));
    session.setRemoteMedia("p-2", "screen", video("s"));
    expect(session.getState().remoteMedia.size).toBe(0);
  });

  test("microphone processing changes apply to the live track at once and are stored; a refusal shows the text", async () => {
    const { track } = await joinRoom();
    session.setProcessing({ echoCancellation: true });
    expect(track.applyConstraints).toHaveBeenLastCalledWith({ noiseSuppression: true, echoCancellation: true, autoGainControl: false });
    expect([storage.getItem("qm-noise-suppression"), storage.getItem("qm-echo-cancellation"), storage.getItem("qm-auto-gain-control")]).toEqual([
      "true",
      "true",
      "false",
    ]);
    expect(session.getState().processing.echoCancellation).toBe(true);

    track.applyConstraints.mockRejectedValueOnce(new Error("OverconstrainedError"));
    session.setProcessing({ noiseSuppression: false });
    await flush();
    expect(session.getState().error).toBe("Не удалось изменить обработку микрофона.");
    expect(storage.getItem("qm-noise-suppression")).toBe("false");
  });

  test("a duplicate peer:joined adds neither a second card nor a second notice; malformed ones are ignored", async () => {
    await joinRoom([participant("p-2", "Боря")]);
    notices = [];
    socket.fire("peer:joined", participant("p-3", "Вера"));
    socket.fire("peer:joined", participant("p-3", "Вера"));
    socket.fire("peer:joined", participant("p-2", "Боря"));
    socket.fire("peer:joined", participant("me-1", "Алекс"));
    socket.fire("peer:joined", { id: 5, name: "X" });
    socket.fire("peer:joined", null);
    expect(session.getState().participants.map((p) => p.id)).toEqual(["me-1", "p-2", "p-3"]);
    expect(notices).toEqual([["join", "Вера вошёл в канал"]]);
  });

  test("peer:left names the participant once; peer:state replaces without inserting", async () => {
    await joinRoom([participant("p-2", "Боря")]);
    notices = [];
    socket.fire("peer:state", { ...participant("p-2", "Боря"), muted: true });
    socket.fire("peer:state", participant("p-9", "Чужой"));
    expect(session.getState().participants).toEqual([participant("me-1", "Алекс"), { ...participant("p-2", "Боря"), muted: true }]);
    socket.fire("peer:left", "p-2");
    socket.fire("peer:left", "p-2");
    socket.fire("peer:left", { id: "p-2" });
    expect(notices).toEqual([["leave", "Боря покинул канал"]]);
    expect(session.getState().participants.map((p) => p.id)).toEqual(["me-1"]);
  });

  test("the chat keeps the newest 200 messages and sends only trimmed, non-empty text", async () => {
    await joinRoom();
    for (let i = 1; i <= CHAT_LIMIT + 1; i++) {
      socket.fire("chat:message", { id: `m${i}`, name: "Боря", time: "2025-01-01T10:00:00Z", text: `#${i}` });
    }
    socket.fire("chat:message", { id: "bad", name: "Боря", time: "not a time", text: "x" });
    socket.fire("chat:message", { id: "bad2", name: "Боря", time: 0, text: { html: "<b>" } });
    const chat = session.getState().chat;
    expect(chat).toHaveLength(CHAT_LIMIT);
    expect(chat[0]!.id).toBe("m2");
    expect(chat.at(-1)!.id).toBe(`m${CHAT_LIMIT + 1}`);

    expect(session.sendChat("   ")).toBe(false);
    expect(session.sendChat("  привет ")).toBe(true);
    expect(socket.sentOf("chat:send").map((e) => e.payload)).toEqual([{ text: "привет" }]);
  });

  test("leaving notifies, sends room:leave, stops the microphone and resets the stay", async () => {
    const { track } = await joinRoom([participant("p-2", "Боря")]);
    session.toggleDeafened();
    socket.fire("chat:message", { id: "m", name: "Боря", time: 1, text: "hi" });
    notices = [];
    session.leave();
    expect(notices).toEqual([["leave", "Ты покинул канал"]]);
    expect(socket.sentOf("room:leave")).toHaveLength(1);
    expect(track.stop).toHaveBeenCalled();
    expect(session.getState()).toMatchObject({ joined: false, participants: [], chat: [], deafened: false, selfId: null });
    // Late events of the old stay change nothing.
    socket.fire("peer:joined", participant("p-3", "Вера"));
    expect(session.getState().participants).toEqual([]);
  });

  test("a signalling drop tears the stay down; the reconnection notifies once and does not rejoin", async () => {
    await joinRoom();
    session.toggleDeafened();
    notices = [];
    socket.serverDisconnect();
    expect(session.getState()).toMatchObject({
      joined: false,
      online: false,
      deafened: true,
      error: "Связь с сервером потеряна. Переподключись и зайди в комнату снова.",
    });
    socket.serverConnect("me-2");
    socket.serverDisconnect();
    socket.serverConnect("me-3");
    expect(notices).toEqual([
      ["connection-lost", "Связь с сервером потеряна."],
      ["reconnected", "Связь с сервером восстановлена. Войди в канал снова."],
    ]);
    expect(session.getState()).toMatchObject({ joined: false, online: true, error: "" });
    expect(socket.sentOf("room:join")).toHaveLength(1);
  });

  test.each([
    [{ until: "2030-05-01T12:30:00Z", reason: "спам" }, /^Администратор отключил тебя от звонка\. Вход запрещён до .+\. Причина: спам$/],
    [{}, /^Администратор отключил тебя от звонка\. Можно войти снова\.$/],
    ["nonsense", /^Администратор отключил тебя от звонка\. Можно войти снова\.$/],
  ])("room:removed %j leaves with its text", async (notice, text) => {
    await joinRoom();
    socket.fire("room:removed", notice);
    expect(session.getState().joined).toBe(false);
    expect(session.getState().error).toMatch(text);
    expect(socket.sentOf("room:leave")).toHaveLength(1);
  });

  test("muting keeps the track but disables it and tells the room; a lost device mutes with a warning", async () => {
    const { track } = await joinRoom();
    await session.toggleMicrophone();
    expect(track.enabled).toBe(false);
    expect(socket.lastOf("peer:state").payload).toEqual({ muted: true });
    expect(session.getState().participants[0]!.muted).toBe(true);
    await session.toggleMicrophone();
    expect(track.enabled).toBe(true);
    expect(socket.lastOf("peer:state").payload).toEqual({ muted: false });

    track.end();
    expect(session.getState()).toMatchObject({ microphoneMuted: true, audioWarning: "device-unavailable" });
    expect(socket.lastOf("peer:state").payload).toEqual({ muted: true });
  });

  test("room selection is locked while joined, and a new list keeps a still-listed selection", async () => {
    session.selectRoom("games");
    socket.fire("room:list", [...ROOMS, { id: "new", name: "Новый", topic: "", count: 0 }]);
    expect(session.getState().selectedRoomId).toBe("games");
    socket.fire("room:list", [ROOMS[0]]);
    expect(session.getState().selectedRoomId).toBe("lobby");
    socket.fire("room:list", { not: "a list" });
    expect(session.getState().rooms).toHaveLength(1);
    await joinRoom();
    socket.fire("room:list", ROOMS);
    session.selectRoom("games");
    expect(session.getState().selectedRoomId).toBe("lobby");
  });
});

describe("media grant", () => {
  const INVALID_GRANT = "Не удалось подключиться к медиасерверу: Сервер вернул некорректные параметры медиасоединения.";

  /** A media server session whose connection and audio sending the test settles. */
  function mediaServerSession() {
    const connection = deferred();
    const audioSent = deferred();
    const made: MediaServerSession = {
      connect: vi.fn(() => connection.promise),
      disconnect: vi.fn(),
      setTrack: vi.fn(() => audioSent.promise),
      setEnabled: vi.fn(async () => undefined),
      setQuality: vi.fn(async () => undefined),
      refreshVideoLayers: vi.fn(async () => undefined),
    };
    return { made, connection, audioSent };
  }

  function sessionWith(options: { preference: "mesh" | "sfu"; rtcConfig: () => Promise<Response>; media?: MediaServerSession }) {
    const mesh = { connect: vi.fn(), peerJoined: vi.fn(), disconnect: vi.fn(), closeAll: vi.fn(), replaceTrack: vi.fn(), enableMicrophone: vi.fn() };
    const prompt = promptCapture();
    prompts = prompt.prompts;
    session = createRoomSession({
      socket,
      serverOrigin: () => "https://voice.test",
      notify: (sound, text) => notices.push([sound, text]),
      capture: prompt.capture,
      storage,
      transport: { mediaTransport: options.preference, iceServers: [] },
      mesh: mesh as unknown as MeshPath,
      mediaServer: options.media ? () => options.media! : null,
      fetchImpl: options.rtcConfig,
    });
    session.start();
    socket.serverConnect("me-1");
    socket.fire("room:list", ROOMS);
    return mesh;
  }

  async function joinMuted(media: unknown) {
    const joining = startJoin();
    await flush();
    prompts[0]!.reject(Object.assign(new Error("no"), { name: "NotAllowedError" }));
    await joining;
    socket.lastOf("room:join").ack!({ ok: true, self: participant("me-1", "Алекс"), peers: [participant("p-2", "Боря")], media });
    await flush();
  }

  test.each([
    ["the preference mesh", "mesh", async () => new Response(JSON.stringify({ mediaTransport: "mesh" }))],
    ["the preference sfu", "sfu", async () => new Response(JSON.stringify({ mediaTransport: "sfu" }))],
    ["a failed configuration fetch", "mesh", async () => Promise.reject(new TypeError("Failed to fetch"))],
  ] as const)("an invalid grant with %s ends the stay through the media failure", async (_case, preference, rtcConfig) => {
    const mesh = sessionWith({ preference, rtcConfig });
    await joinMuted({ url: "http://media.example:7880", token: "secret" });
    expect(mesh.connect).not.toHaveBeenCalled();
    expect(session.getState()).toMatchObject({ joined: false, mediaMode: "mesh", error: INVALID_GRANT });
    expect(socket.sentOf("room:leave")).toHaveLength(1);
    expect(notices).toEqual([["connection-lost", "Не удалось подключить голосовую связь."]]);
  });

  test.each([
    ["while the microphone is being sent", "sent"],
    ["while the microphone prompt is open", "prompt"],
  ] as const)("a microphone reopened %s when the media connection fails stays off and tells nobody", async (_case, pending) => {
    const media = mediaServerSession();
    sessionWith({ preference: "sfu", rtcConfig: async () => new Response("{}"), media: media.made });
    await joinMuted({ url: "wss://media.test", token: "secret" });
    expect(session.getState()).toMatchObject({ joined: true, microphoneMuted: true, mediaState: "connecting" });

    const reopening = session.toggleMicrophone();
    await flush();
    const { stream, track } = fakeStream();
    if (pending === "sent") {
      prompts[1]!.resolve(stream);
      await vi.waitFor(() => expect(media.made.setTrack).toHaveBeenCalledWith("audio", track));
    }
    const statesBefore = socket.sentOf("peer:state").length;
    media.connection.reject(new Error("отказ"));
    await flush();
    expect(session.getState()).toMatchObject({ joined: false, error: "Не удалось подключиться к медиасерверу: отказ" });
    if (pending === "prompt") prompts[1]!.resolve(stream);
    media.audioSent.resolve();
    await reopening;

    expect(track.stop).toHaveBeenCalled();
    expect(session.microphoneStream()).toBeNull();
    expect(socket.sentOf("peer:state")).toHaveLength(statesBefore);
    expect(session.getState()).toMatchObject({ joined: false, error: "Не удалось подключиться к медиасерверу: отказ" });
  });
});

test("creating or deleting channels while joined keeps the joined room selected and named", async () => {
  await joinRoom();
  expect(session.currentRoom()?.id).toBe("lobby");
  const created = { id: "new", name: "Новый", topic: "", count: 0 };
  session.setRooms([created, ...ROOMS], "first");
  expect(session.getState().selectedRoomId).toBe("lobby");
  session.setRooms([created, ROOMS[1]!], "keep");
  expect(session.getState().selectedRoomId).toBe("lobby");
  expect(session.currentRoom()?.name).toBe("Лобби");
  session.leave();
  expect(session.getState().selectedRoomId).toBe("new");
  session.selectRoom("lobby");
  session.setRooms([created, ...ROOMS], "first");
  expect(session.getState().selectedRoomId).toBe("new");
});

test("an announced participant hands its early mesh messages over once", async () => {
  const mesh = { connect: vi.fn(), peerJoined: vi.fn(), disconnect: vi.fn(), closeAll: vi.fn(), replaceTrack: vi.fn(), enableMicrophone: vi.fn() };
  makeSession(undefined, mesh as unknown as MeshPath);
  await joinRoom();
  socket.fire("peer:joined", participant("p-3", "Вера"));
  socket.fire("peer:joined", participant("p-3", "Вера"));
  expect(mesh.peerJoined.mock.calls).toEqual([["p-3"]]);
});

test("failed connection attempts are counted with their cause until a connection comes", () => {
  socket.fire("disconnect", "transport close");
  socket.fire("connect_error", new Error("xhr poll error"));
  socket.fire("connect_error", new Error("timeout"));
  expect(session.getState()).toMatchObject({ online: false, connectFailures: 2, connectCause: "сервер не ответил вовремя" });
  socket.fire("connect_error", new Error("xhr poll error"));
  expect(session.getState().connectCause).toBe("сервер недоступен или отвечает не как сервер Quillmoor");
  socket.serverConnect("me-2");
  expect(session.getState()).toMatchObject({ online: true, connectFailures: 0, connectCause: "" });
});
