// The channel manager as a state machine, against a stand-in socket whose
// acknowledgements the tests answer, and a real room session for the room list.
import { beforeEach, describe, expect, test } from "vitest";
import { ACK_LIMITS } from "../signalling/signalling";
import { createChannelManager, MANAGER_TEXTS, type ChannelManager, type ModerationState } from "./channelManager";
import { createRoomSession, type RoomSession } from "../room/roomSession";
import type { ModerationMember } from "../signalling/signallingPayloads";
import { FakeSocket } from "../testing/testSocket";

const ROOMS = [
  { id: "lobby", name: "Лобби", topic: "", count: 0 },
  { id: "games", name: "Игры", topic: "вечером", count: 2 },
];

const MEMBER: ModerationMember = { id: "p-2", name: "Боря", room: "Лобби", protected: false, supportsDeviceBan: true };
const OWNER: ModerationMember = { id: "p-1", name: "Хозяин", room: "Лобби", protected: true, supportsDeviceBan: true };
const BAN = { id: "ban-1", name: "Вера", until: "2030-01-01T10:00:00.000Z", includesIp: true, reason: "шумит" };

// What Socket.IO hands an acknowledgement with a time limit that ran out.
const TIMED_OUT = new Error("operation has timed out");

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

let socket: FakeSocket;
let session: RoomSession;
let manager: ChannelManager;
let changes: number;

function makeManager() {
  manager = createChannelManager(socket, session);
  changes = 0;
  manager.subscribe(() => (changes += 1));
  manager.start();
}

beforeEach(() => {
  socket = new FakeSocket();
  session = createRoomSession({
    socket,
    serverOrigin: () => "https://voice.test",
    notify: () => undefined,
    fetchImpl: async () => new Response("{}"),
  });
  session.start();
  socket.serverConnect("me-1");
  socket.fire("room:list", ROOMS);
  makeManager();
});

const moderation = () => manager.getState().moderation;

/** Answers the last request sent as `event` with a server answer. */
function answer(event: string, reply: unknown): void {
  const sent = socket.lastOf(event);
  if (sent.limitMs === null) sent.ack!(reply);
  else sent.ack!(null, reply);
}

/** The last request sent as `event` ran out of time. */
function timeOut(event: string): void {
  socket.lastOf(event).ack!(TIMED_OUT);
}

async function unlocked(): Promise<void> {
  const unlocking = manager.unlock("secret");
  answer("admin:unlock", { ok: true });
  expect(await unlocking).toBe(true);
}

/** Opens the dialog, unlocks and loads the moderation lists with `members` and `bans`. */
async function panelWith(members: unknown[] = [MEMBER, OWNER], bans: unknown[] = [BAN]): Promise<void> {
  manager.setOpen(true);
  await unlocked();
  const refreshing = manager.refreshModeration();
  answer("admin:moderation:list", { ok: true, members, bans });
  await refreshing;
}

describe("unlock", () => {
  test("the password goes out once with its limit; an accepted one unlocks and clears the error", async () => {
    manager.setOpen(true);
    const wrong = manager.unlock("wrong");
    answer("admin:unlock", { ok: false, error: "Неверный пароль владельца." });
    expect(await wrong).toBe(false);
    expect(manager.getState().error).toBe("Неверный пароль владельца.");

    const unlocking = manager.unlock("secret");
    // The error line empties as soon as the next attempt starts.
    expect(manager.getState()).toMatchObject({ unlocking: true, unlocked: false, error: "" });
    // A second press while the first is on its way sends nothing.
    expect(await manager.unlock("secret")).toBe(false);
    expect(socket.sentOf("admin:unlock").map(({ payload, limitMs }) => [payload, limitMs])).toEqual([
      [{ password: "wrong" }, ACK_LIMITS.unlock],
      [{ password: "secret" }, ACK_LIMITS.unlock],
    ]);

    answer("admin:unlock", { ok: true });
    expect(await unlocking).toBe(true);
    expect(manager.getState()).toMatchObject({ open: true, unlocking: false, unlocked: true, error: "" });
    expect(changes).toBeGreaterThan(0);
  });

  test.each([
    ["a time-out", TIMED_OUT, undefined, MANAGER_TEXTS.noAnswer],
    ["an empty answer", null, null, MANAGER_TEXTS.noAnswer],
    ["an answer that is no record", null, "ok", MANAGER_TEXTS.noAnswer],
    ["a refusal with the server's text", null, { ok: false, error: "Неверный пароль владельца." }, "Неверный пароль владельца."],
    ["a refusal without a text", null, { ok: false }, MANAGER_TEXTS.unlockFailed],
    ["an ok that is not true", null, { ok: "true" }, MANAGER_TEXTS.unlockFailed],
  ])("%s keeps the dialog locked with its text", async (_case, error, reply, text) => {
    const unlocking = manager.unlock("secret");
    socket.lastOf("admin:unlock").ack!(error, reply);
    expect(await unlocking).toBe(false);
    expect(manager.getState()).toMatchObject({ unlocking: false, unlocked: false, error: text });
  });

  test("offline, the password is not sent", async () => {
    socket.serverDisconnect();
    expect(await manager.unlock("secret")).toBe(false);
    expect(socket.sentOf("admin:unlock")).toEqual([]);
    expect(manager.getState()).toMatchObject({ unlocking: false, unlocked: false });
  });

  test("closing the dialog keeps the administrator mode; a dropped connection ends it until the next unlock", async () => {
    await panelWith();
    manager.setOpen(false);
    expect(manager.getState()).toMatchObject({ open: false, unlocked: true });
    manager.setOpen(true);
    expect(manager.getState().unlocked).toBe(true);

    socket.serverDisconnect();
    socket.serverConnect("me-2");
    expect(manager.getState()).toMatchObject({ open: true, unlocked: false, unlocking: false });
    expect(moderation().members).toEqual([]);
    await unlocked();
    expect(socket.sentOf("admin:unlock")).toHaveLength(2);
  });

  test("opening the dialog clears its error line", async () => {
    const unlocking = manager.unlock("wrong");
    answer("admin:unlock", { ok: false, error: "Неверный пароль владельца." });
    await unlocking;
    manager.setOpen(true);
    expect(manager.getState().error).toBe("");
  });

  test("after the undo of start a dropped connection no longer touches the manager", async () => {
    socket = new FakeSocket();
    socket.serverConnect("me-1");
    session = createRoomSession({ socket, serverOrigin: () => "https://voice.test", notify: () => undefined });
    session.start();
    manager = createChannelManager(socket, session);
    const stop = manager.start();
    await unlocked();
    stop();
    socket.serverDisconnect();
    expect(manager.getState().unlocked).toBe(true);
  });
});

describe("channels", () => {
  beforeEach(async () => {
    manager.setOpen(true);
    await unlocked();
    session.selectRoom("games");
  });

  test("creating sends the name and topic as typed and selects the first room of the new list", async () => {
    const creating = manager.createRoom(" Музыка ", "");
    const sent = socket.lastOf("room:create");
    expect([sent.payload, sent.limitMs]).toEqual([{ name: " Музыка ", topic: "" }, null]);
    const rooms = [{ id: "music", name: "Музыка", topic: "", count: 0 }, ...ROOMS];
    answer("room:create", { ok: true, rooms });
    expect(await creating).toBe(true);
    expect(session.getState()).toMatchObject({ rooms, selectedRoomId: "music" });
    expect(manager.getState().error).toBe("");
  });

  test("a refused creation shows the server's text and leaves the list; the next attempt clears it", async () => {
    const creating = manager.createRoom("Лобби", "");
    answer("room:create", { ok: false, error: "Канал с таким названием уже есть." });
    expect(await creating).toBe(false);
    expect(manager.getState().error).toBe("Канал с таким названием уже есть.");
    expect(session.getState()).toMatchObject({ rooms: ROOMS, selectedRoomId: "games" });

    void manager.createRoom("Музыка", "");
    expect(manager.getState().error).toBe("");
  });

  test.each([
    ["another room keeps the selection", "lobby", [ROOMS[1]], "games"],
    ["the selected room moves the selection to the first", "games", [ROOMS[0]], "lobby"],
    ["the last room leaves no selection", "games", [], ""],
  ])("deleting %s", async (_case, roomId, rooms, selected) => {
    const deleting = manager.deleteRoom(roomId);
    const sent = socket.lastOf("room:delete");
    expect([sent.payload, sent.limitMs]).toEqual([{ roomId }, null]);
    answer("room:delete", { ok: true, rooms });
    await deleting;
    expect(session.getState()).toMatchObject({ rooms, selectedRoomId: selected });
  });

  test("a refused deletion shows the server's text and keeps the list", async () => {
    const deleting = manager.deleteRoom("games");
    answer("room:delete", { ok: false, error: "В канале есть участники." });
    await deleting;
    expect(manager.getState().error).toBe("В канале есть участники.");
    expect(session.getState()).toMatchObject({ rooms: ROOMS, selectedRoomId: "games" });
  });
});

describe("moderation list", () => {
  test("a refresh asks without a payload within its limit and replaces members and bans", async () => {
    await panelWith();
    const sent = socket.lastOf("admin:moderation:list");
    expect([sent.payload, sent.limitMs]).toEqual([undefined, ACK_LIMITS.moderationList]);
    expect(moderation()).toMatchObject({ members: [MEMBER, OWNER], bans: [BAN], error: "" });

    // Missing lists count as empty; members that are no records are left out.
    const refreshing = manager.refreshModeration();
    answer("admin:moderation:list", { ok: true, members: [{ name: "без id" }, MEMBER] });
    await refreshing;
    expect(moderation()).toMatchObject({ members: [MEMBER], bans: [] });
  });

  test.each([
    ["a time-out", TIMED_OUT, undefined, MANAGER_TEXTS.listFailed],
    ["a refusal with the server's text", null, { ok: false, error: "Нужны права администратора." }, "Нужны права администратора."],
    ["a refusal without a text", null, { ok: false }, MANAGER_TEXTS.listFailed],
  ])("%s shows its text and keeps the lists", async (_case, error, reply, text) => {
    await panelWith();
    const refreshing = manager.refreshModeration();
    socket.lastOf("admin:moderation:list").ack!(error, reply);
    await refreshing;
    expect(moderation()).toMatchObject({ members: [MEMBER, OWNER], bans: [BAN], error: text });
  });

  test("closing the dialog drops the panel's lists, selection and texts", async () => {
    await panelWith();
    manager.selectMember(MEMBER);
    manager.setAction({ minutes: 60, reason: "шумит" });
    manager.setOpen(false);
    expect(moderation()).toEqual({
      members: [],
      bans: [],
      selected: null,
      minutes: 15,
      blockIp: false,
      reason: "",
      busy: false,
      error: "",
      status: "",
    } satisfies ModerationState);
  });
});

describe("moderation actions", () => {
  beforeEach(() => panelWith());

  test("selecting a member resets the form; a protected member cannot be selected", async () => {
    manager.selectMember(MEMBER);
    manager.setAction({ minutes: 60, blockIp: true, reason: "шумит" });
    // A failed action leaves its text; choosing again starts afresh.
    const applying = manager.apply();
    timeOut("admin:moderation:apply");
    await applying;
    expect(moderation().error).toBe(MANAGER_TEXTS.applyFailed);
    manager.selectMember(MEMBER);
    expect(moderation()).toMatchObject({ selected: MEMBER, minutes: 15, blockIp: false, reason: "", error: "", status: "" });

    manager.selectMember(OWNER);
    expect(moderation().selected).toEqual(MEMBER);
    manager.selectMember(null);
    expect(moderation().selected).toBeNull();
  });

  test.each([
    ["a timed ban with the IP", 60, true, {}, { durationMinutes: 60, blockIp: true }, MANAGER_TEXTS.banned],
    ["a kick, whose IP box does not count", 0, true, {}, { durationMinutes: 0, blockIp: false }, MANAGER_TEXTS.kicked],
    ["a ban the server warns about", 30, false, { warning: "IP не определён." }, { durationMinutes: 30, blockIp: false }, "IP не определён."],
  ])("%s goes out once, reports success, deselects and refreshes", async (_case, minutes, blockIp, extra, sentPart, text) => {
    manager.selectMember(MEMBER);
    manager.setAction({ minutes, blockIp, reason: "шумит" });
    const applying = manager.apply();
    expect(moderation()).toMatchObject({ busy: true, error: "", status: "" });
    // Busy: a second press and lifting a ban send nothing.
    await manager.apply();
    await manager.removeBan(BAN.id);
    expect(socket.sentOf("admin:moderation:apply")).toHaveLength(1);
    expect(socket.sentOf("admin:moderation:remove")).toEqual([]);
    const sent = socket.lastOf("admin:moderation:apply");
    expect([sent.payload, sent.limitMs]).toEqual([{ targetId: MEMBER.id, reason: "шумит", ...sentPart }, ACK_LIMITS.moderationApply]);

    const lists = socket.sentOf("admin:moderation:list").length;
    answer("admin:moderation:apply", { ok: true, ...extra });
    await applying;
    expect(moderation()).toMatchObject({ busy: false, selected: null, status: text, error: "" });
    expect(socket.sentOf("admin:moderation:list")).toHaveLength(lists + 1);
  });

  test("the reason goes out cut to 200 characters", async () => {
    manager.selectMember(MEMBER);
    manager.setAction({ reason: "ш".repeat(250) });
    void manager.apply();
    expect((socket.lastOf("admin:moderation:apply").payload as { reason: string }).reason).toBe("ш".repeat(200));
  });

  test.each([
    ["a time-out", TIMED_OUT, undefined, MANAGER_TEXTS.applyFailed],
    ["an empty answer", null, null, MANAGER_TEXTS.applyFailed],
    ["a refusal with the server's text", null, { ok: false, error: "Участник уже вышел." }, "Участник уже вышел."],
    ["a refusal without a text", null, { ok: false }, MANAGER_TEXTS.applyFailed],
  ])("%s keeps the selection, shows its text and refreshes", async (_case, error, reply, text) => {
    manager.selectMember(MEMBER);
    const applying = manager.apply();
    const lists = socket.sentOf("admin:moderation:list").length;
    socket.lastOf("admin:moderation:apply").ack!(error, reply);
    await applying;
    expect(moderation()).toMatchObject({ busy: false, selected: MEMBER, error: text, status: "" });
    expect(socket.sentOf("admin:moderation:list")).toHaveLength(lists + 1);
  });

  test("without a selection nothing is applied", async () => {
    await manager.apply();
    expect(socket.sentOf("admin:moderation:apply")).toEqual([]);
    expect(moderation().busy).toBe(false);
  });

  test("lifting a ban sends its id, says so and refreshes; busy meanwhile", async () => {
    const lifting = manager.removeBan(BAN.id);
    expect(moderation().busy).toBe(true);
    manager.selectMember(MEMBER);
    await manager.apply();
    expect(socket.sentOf("admin:moderation:apply")).toEqual([]);
    const sent = socket.lastOf("admin:moderation:remove");
    expect([sent.payload, sent.limitMs]).toEqual([{ id: BAN.id }, ACK_LIMITS.moderationRemove]);

    answer("admin:moderation:remove", { ok: true });
    await lifting;
    expect(moderation()).toMatchObject({ busy: false, status: MANAGER_TEXTS.removed, error: "" });
    answer("admin:moderation:list", { ok: true, members: [MEMBER, OWNER], bans: [] });
    await flush();
    expect(moderation().bans).toEqual([]);
  });

  test.each([
    ["a time-out", TIMED_OUT, undefined, MANAGER_TEXTS.removeFailed],
    ["a refusal with the server's text", null, { ok: false, error: "Ограничение уже снято." }, "Ограничение уже снято."],
    ["a refusal without a text", null, { ok: false }, MANAGER_TEXTS.removeFailed],
  ])("lifting: %s shows its text and refreshes", async (_case, error, reply, text) => {
    const lifting = manager.removeBan(BAN.id);
    const lists = socket.sentOf("admin:moderation:list").length;
    socket.lastOf("admin:moderation:remove").ack!(error, reply);
    await lifting;
    expect(moderation()).toMatchObject({ busy: false, error: text, status: "" });
    expect(socket.sentOf("admin:moderation:list")).toHaveLength(lists + 1);
  });

  test("the next lifting clears the last status and error", async () => {
    const lifting = manager.removeBan(BAN.id);
    answer("admin:moderation:remove", { ok: true });
    await lifting;
    const failing = manager.removeBan(BAN.id);
    expect(moderation()).toMatchObject({ status: "", busy: true });
    timeOut("admin:moderation:remove");
    await failing;
    expect(moderation().error).toBe(MANAGER_TEXTS.removeFailed);
    void manager.removeBan(BAN.id);
    expect(moderation()).toMatchObject({ error: "", status: "", busy: true });
  });
});
