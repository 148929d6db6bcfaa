import { describe, expect, test } from "vitest";
import { createDeviceStorage } from "../platform/deviceStorage";
import { createLatencyProbe, followIdentity, handshakeAuth } from "./signalling";
import { parseChatMessage, parseJoinAck, parseMediaGrant, parseModerationList, parseRoomList } from "./signallingPayloads";
import { FakeSocket } from "../testing/testSocket";

const ORIGIN = "https://voice.test";
const HEX = "0123456789abcdef".repeat(4);

function memory() {
  const map = new Map<string, string>();
  return createDeviceStorage(() => ({
    getItem: (key) => map.get(key) ?? null,
    setItem: (key, value) => void map.set(key, value),
    removeItem: (key) => void map.delete(key),
  }));
}

describe("client token", () => {
  test.each([
    [`${HEX}.${HEX}`, true],
    [`${HEX.toUpperCase()}.${HEX}`, false],
    [`${HEX.slice(1)}.${HEX}`, false],
    [`${HEX}.${HEX}0`, false],
    [`${HEX}${HEX}`, false],
    [42, false],
  ])("session:identity %s is stored: %s", (token, stored) => {
    const storage = memory();
    const socket = new FakeSocket();
    followIdentity(socket, ORIGIN, storage);
    expect(handshakeAuth(ORIGIN, storage)).toEqual({ clientToken: null, moderationProtocol: "device-v1" });
    socket.fire("session:identity", { token });
    expect(handshakeAuth(ORIGIN, storage).clientToken).toBe(stored ? token : null);
  });

  test("a malformed token keeps the previous one, and tokens stay with their server", () => {
    const storage = memory();
    const socket = new FakeSocket();
    followIdentity(socket, ORIGIN, storage);
    const good = `${HEX}.${HEX}`;
    socket.fire("session:identity", { token: good });
    socket.fire("session:identity", { token: "nope" });
    socket.fire("session:identity", null);
    expect(handshakeAuth(ORIGIN, storage).clientToken).toBe(good);
    expect(handshakeAuth("https://other.test", storage).clientToken).toBeNull();
  });
});

describe("latency probe", () => {
  test("skips while down or while a probe waits; reconnection probes at once; a time-out reads unknown", () => {
    const socket = new FakeSocket();
    let clock = 1000;
    const probe = createLatencyProbe(socket, () => clock);
    const stop = probe.start();
    expect(socket.sentOf("connection:ping")).toHaveLength(0);

    socket.serverConnect("a");
    expect(socket.sentOf("connection:ping")).toHaveLength(1);
    expect(socket.lastOf("connection:ping").limitMs).toBe(4000);
    probe.probe();
    expect(socket.sentOf("connection:ping")).toHaveLength(1);
    clock += 12.4;
    socket.lastOf("connection:ping").ack!(null, { ok: true });
    expect(probe.getLatency()).toBe(12);

    socket.serverDisconnect();
    expect(probe.getLatency()).toBeNull();
    probe.probe();
    expect(socket.sentOf("connection:ping")).toHaveLength(1);

    socket.serverConnect("b");
    expect(socket.sentOf("connection:ping")).toHaveLength(2);
    socket.lastOf("connection:ping").ack!(new Error("operation has timed out"));
    expect(probe.getLatency()).toBeNull();
    stop();
  });
});

describe("payload guards", () => {
  test("lists keep their well-formed items only", () => {
    expect(parseRoomList([{ id: "a", name: "A", topic: 5, count: "x" }, { id: 1, name: "B" }, null])).toEqual([
      { id: "a", name: "A", topic: "", count: 0 },
    ]);
    expect(parseRoomList("rooms")).toBeNull();
    const list = parseModerationList({
      ok: true,
      members: [{ id: "m", name: "N", room: "R", protected: "yes" }, { name: "no id" }],
      bans: [{ id: "b", name: "N", until: "garbage" }],
    });
    expect(list).toEqual({
      ok: true,
      error: "",
      members: [{ id: "m", name: "N", room: "R", protected: false, supportsDeviceBan: false }],
      bans: [],
    });
  });

  test.each([
    [{ id: "1", name: "A", time: "2025-01-01T00:00:00Z", text: "hi" }, true],
    [{ id: "1", name: "A", time: 1735689600000, text: "hi" }, true],
    [{ id: "1", name: "A", time: "yesterday", text: "hi" }, false],
    [{ id: "1", name: "A", time: 0, text: ["hi"] }, false],
    [{ id: "", name: "A", time: 0, text: "hi" }, false],
  ])("chat message %j accepted: %s", (message, accepted) => {
    expect(parseChatMessage(message) !== null).toBe(accepted);
  });

  test.each([
    ["wss://media.example/rtc", true],
    ["https://media.example", true],
    ["ws://127.0.0.1:7880", true],
    ["http://localhost:7880", true],
    ["ws://media.example", false],
    ["wss://user:pw@media.example", false],
    ["wss://media.example/#frag", false],
    ["not a url", false],
  ])("media grant %s accepted: %s", (url, accepted) => {
    expect(parseMediaGrant({ url, token: "t" }) !== null).toBe(accepted);
    expect(parseMediaGrant({ url, token: "" })).toBeNull();
  });

  test("a join answer tells an invalid grant from none; a non-object is a refusal", () => {
    const ack = parseJoinAck({ ok: true, self: { id: "s", name: "A" }, peers: [{ id: "p" }], media: { url: "ftp://x", token: "t" } });
    expect(ack.media).toBe("invalid");
    expect(parseJoinAck({ ok: true, media: "wss://x" }).media).toBe("invalid");
    expect(parseJoinAck({ ok: true, media: null }).media).toBeNull();
    expect(parseJoinAck({ ok: true }).media).toBeNull();
    expect(ack.peers).toEqual([]);
    expect(parseJoinAck(undefined)).toMatchObject({ ok: false, self: null });
  });
});
