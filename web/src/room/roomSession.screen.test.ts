// The room session's part in a screen share: what the room is told and what
// the own card shows when a share starts and ends.
import { beforeEach, expect, test } from "vitest";
import { createDeviceStorage } from "../platform/deviceStorage";
import { FakeSocket } from "../testing/testSocket";
import { createRoomSession, type RoomSession } from "./roomSession";
import { participant } from "../testing/participants";

let socket: FakeSocket;
let session: RoomSession;
let microphone: { kind: string; enabled: boolean; readyState: string; stop(): void; addEventListener(): void } | null;

function setup(withMicrophone: boolean) {
  socket = new FakeSocket();
  microphone = withMicrophone ? { kind: "audio", enabled: true, readyState: "live", stop() {}, addEventListener() {} } : null;
  session = createRoomSession({
    socket,
    serverOrigin: () => "https://voice.test",
    notify: () => undefined,
    capture: {
      available: () => true,
      getUserMedia: async () => {
        if (!microphone) throw Object.assign(new Error("denied"), { name: "NotAllowedError" });
        const track = microphone;
        return { getTracks: () => [track], getAudioTracks: () => [track] } as unknown as MediaStream;
      },
    },
    storage: createDeviceStorage(() => null),
    transport: { mediaTransport: "mesh", iceServers: [] },
    fetchImpl: async () => new Response(JSON.stringify({ mediaTransport: "mesh" })),
  });
  session.start();
  socket.serverConnect("me-1");
  socket.fire("room:list", [{ id: "lobby", name: "Лобби", topic: "", count: 0 }]);
  session.setDisplayName("Алекс");
}

async function join() {
  await session.join();
  socket.lastOf("room:join").ack!({ ok: true, self: participant("me-1", "Алекс"), peers: [participant("p-2", "Боря")] });
}

const own = () => session.getState().participants.find((p) => p.id === "me-1");

beforeEach(() => setup(true));

test.each<[string, boolean, () => void, boolean]>([
  ["a live microphone", true, () => undefined, false],
  ["a muted microphone", true, () => void (microphone!.enabled = false), true],
  ["a microphone that ended", true, () => void (microphone!.readyState = "ended"), true],
  ["no microphone", false, () => undefined, true],
])("with %s a share is announced with muted %s", async (_label, withMicrophone, change, muted) => {
  setup(withMicrophone);
  await join();
  change();
  session.announceScreen(true, true);
  expect(socket.lastOf("peer:state").payload).toEqual({ muted, screenAudio: true, sharing: true });
});

test("the own card follows the share, and a camera announced meanwhile carries its sound", async () => {
  await join();
  session.announceScreen(true, true);
  expect(own()).toMatchObject({ sharing: true, screenAudio: true });
  expect(session.getState().participants.find((p) => p.id === "p-2")).toMatchObject({ sharing: false });
  session.announceCamera(true);
  expect(socket.lastOf("peer:state").payload).toEqual({ camera: true, muted: false, screenAudio: true });
  session.announceScreen(false, false);
  expect(own()).toMatchObject({ sharing: false, screenAudio: false });
  expect(socket.lastOf("peer:state").payload).toEqual({ muted: false, screenAudio: false, sharing: false });
});

test("outside a room nothing is announced", () => {
  session.announceScreen(true, false);
  expect(socket.sent.filter((sent) => sent.event === "peer:state")).toEqual([]);
});
