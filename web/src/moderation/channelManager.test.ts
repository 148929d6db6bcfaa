import { describe, expect, test, vi } from "vitest";
import type { Room } from "../signalling/signallingPayloads";
import { FakeSocket } from "../testing/testSocket";
import { createChannelManager, durationChoice, minutesForChoice, typedMinutes, type ChannelManager } from "./channelManager";

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

test.each([
  [0, "kick"],
  [1, "1"],
  [60, "60"],
  [1440, "1440"],
  [30, "custom"],
  [7, "custom"],
] as const)("%i minutes show as %s", (minutes, choice) => {
  expect(durationChoice(minutes)).toBe(choice);
});

test("choosing a custom term sets 30 minutes; typed 0 or nothing becomes 1", () => {
  expect(minutesForChoice("custom")).toBe(30);
  expect(minutesForChoice("kick")).toBe(0);
  expect([typedMinutes(""), typedMinutes("0"), typedMinutes("-5"), typedMinutes("90"), typedMinutes("99999")]).toEqual([1, 1, 1, 90, 43200]);
});

describe("channel manager against the server", () => {
  const ROOMS = [
    { id: "lobby", name: "Лобби", topic: "", count: 0 },
    { id: "games", name: "Игры", topic: "", count: 1 },
  ];
  const MEMBER = { id: "p-2", name: "Боря", room: "Лобби", protected: false, supportsDeviceBan: true };

  function setup() {
    const socket = new FakeSocket();
    socket.serverConnect("me-1");
    const session = { online: true, rooms: ROOMS as Room[], setRooms: vi.fn((rooms: Room[]) => void (session.rooms = rooms)) };
    const manager = createChannelManager(socket, { getState: () => session, setRooms: session.setRooms });
    manager.start();
    return { socket, session, manager };
  }

  test.each([
    ["create", (manager: ChannelManager) => manager.createRoom("Новый", ""), "room:create"],
    ["delete", (manager: ChannelManager) => manager.deleteRoom("lobby"), "room:delete"],
  ] as const)("an ok %s answer without rooms keeps the list", async (_case, act, event) => {
    const { socket, session, manager } = setup();
    const done = act(manager);
    socket.lastOf(event).ack!({ ok: true });
    await done;
    expect(session.rooms).toEqual(ROOMS);
    expect(manager.getState().error).toBe("");
  });

  test("a successful poll clears the error an earlier poll left, but not an action's error", async () => {
    const { socket, manager } = setup();
    manager.setOpen(true);
    const failing = manager.refreshModeration();
    socket.lastOf("admin:moderation:list").ack!(null, { ok: false, error: "База занята" });
    await failing;
    expect(manager.getState().moderation.error).toBe("База занята");

    const passing = manager.refreshModeration();
    socket.lastOf("admin:moderation:list").ack!(null, { ok: true, members: [MEMBER], bans: [] });
    await passing;
    expect(manager.getState().moderation).toMatchObject({ error: "", members: [MEMBER] });

    manager.selectMember(MEMBER);
    const applying = manager.apply();
    socket.lastOf("admin:moderation:apply").ack!(null, { ok: false, error: "Нельзя" });
    await applying;
    socket.lastOf("admin:moderation:list").ack!(null, { ok: true, members: [MEMBER], bans: [] });
    await flush();
    expect(manager.getState().moderation.error).toBe("Нельзя");
  });

  test.each([
    ["the panel closed", (manager: ChannelManager) => manager.setOpen(false)],
    ["the connection dropped", (_manager: ChannelManager, socket: FakeSocket) => socket.serverDisconnect()],
  ] as const)("a late answer after %s changes nothing", async (_case, reset) => {
    const { socket, manager } = setup();
    manager.setOpen(true);
    const listing = manager.refreshModeration();
    manager.selectMember(MEMBER);
    const applying = manager.apply();
    const [list, apply] = [socket.lastOf("admin:moderation:list"), socket.lastOf("admin:moderation:apply")];
    reset(manager, socket);
    const before = manager.getState().moderation;
    list.ack!(null, { ok: true, members: [MEMBER], bans: [] });
    apply.ack!(null, { ok: false, error: "Нельзя" });
    await Promise.all([listing, applying]);
    await flush();
    expect(manager.getState().moderation).toEqual(before);
    expect(socket.sentOf("admin:moderation:list")).toHaveLength(1);
  });
});
