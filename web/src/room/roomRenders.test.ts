// What one change costs the room screen: the stage, the chat and the control
// bar rendered into a small document around a real room session, with the
// chat rows counted as they render (each row formats its time once per render).
import { createElement, type ReactElement } from "react";
import type { Root } from "react-dom/client";
import { afterAll, beforeAll, beforeEach, describe, expect, test, vi } from "vitest";
import type { Camera } from "../media/capture/camera";
import { createMicrophoneKeys } from "../media/capture/microphoneKeys";
import type { ScreenShare, ScreenState } from "../media/capture/screen";
import { createPlaybackPreferences } from "../media/playback/playbackPreferences";
import { createDeviceStorage } from "../platform/deviceStorage";
import { installFakeDom, type FakeDocument, type FakeElement } from "../testing/fakeDom";
import { FakeSocket } from "../testing/testSocket";
import { ChatPanel } from "./ChatPanel";
import { ControlBar } from "./ControlBar";
import { RoomClientContext, type RoomClient } from "./roomClientContext";
import { CHAT_LIMIT, createRoomSession, type RoomSession } from "./roomSession";
import { RoomStage } from "./RoomStage";
import { chatTime } from "./roomView";
import { participant } from "../testing/participants";
import { cameraState } from "../testing/cameraState";

const counts = vi.hoisted(() => ({ rows: 0, avatars: [] as string[], speaking: [] as Array<(speaking: boolean) => void> }));

vi.mock("./roomView", async (original) => {
  const real = await original<typeof import("./roomView")>();
  return {
    ...real,
    chatTime: (time: string | number) => {
      counts.rows += 1;
      return real.chatTime(time);
    },
  };
});

// Every card and every chat row draws its avatar letter once per render.
vi.mock("../ui/avatar", async (original) => {
  const real = await original<typeof import("../ui/avatar")>();
  return {
    ...real,
    avatarLetter: (name: string) => {
      counts.avatars.push(name);
      return real.avatarLetter(name);
    },
  };
});

// The speaking detector needs audio: the test says when someone speaks.
vi.mock("../media/playback/speaking", () => ({
  watchSpeaking: (_stream: MediaStream, onChange: (speaking: boolean) => void) => {
    counts.speaking.push(onChange);
    return () => undefined;
  },
}));

const ROOM = { id: "lobby", name: "Лобби", topic: "", count: 0 };


function memoryStorage() {
  const map = new Map<string, string>();
  return createDeviceStorage(() => ({
    getItem: (key) => map.get(key) ?? null,
    setItem: (key, value) => void map.set(key, value),
    removeItem: (key) => void map.delete(key),
  }));
}

const store = <T>(state: T) => ({ getState: () => state, subscribe: () => () => undefined });
const screenState: ScreenState = {
  sharing: false,
  busy: false,
  stream: null,
  settings: { resolution: "1920", frameRate: "30", bitrate: "2500" },
  sendAudio: false,
};


let dom: ReturnType<typeof installFakeDom>;
let react: { createRoot: typeof import("react-dom/client").createRoot; act: typeof import("react").act };

beforeAll(async () => {
  dom = installFakeDom();
  // React DOM looks for the document when it loads.
  const [{ createRoot }, { act }] = await Promise.all([import("react-dom/client"), import("react")]);
  react = { createRoot, act };
});
afterAll(() => dom.remove());

let socket: FakeSocket;
let session: RoomSession;
let root: Root;
let container: FakeElement;

function mount(element: ReactElement) {
  container = (dom.document as FakeDocument).createElement("div");
  dom.document.body.appendChild(container);
  root = react.createRoot(container as unknown as HTMLElement);
  react.act(() => root.render(element));
}

/** Renders the stage, the chat and the control bar of a page in a room with Боря and Вера. */
async function inRoom() {
  socket = new FakeSocket();
  const track = { kind: "audio", readyState: "live", enabled: true, muted: false, addEventListener: () => undefined, stop: () => undefined };
  const microphone = { id: "mic", getTracks: () => [track], getAudioTracks: () => [track] } as unknown as MediaStream;
  session = createRoomSession({
    socket,
    serverOrigin: () => "https://voice.test",
    notify: () => undefined,
    capture: { available: () => true, getUserMedia: async () => microphone },
    storage: memoryStorage(),
    transport: { mediaTransport: "mesh", iceServers: [] },
    fetchImpl: async () => new Response(JSON.stringify({ mediaTransport: "mesh", iceServers: [] })),
  });
  session.start();
  socket.serverConnect("me");
  socket.fire("room:list", [ROOM]);
  session.setDisplayName("Алекс");
  await session.join();
  socket.lastOf("room:join").ack!({ ok: true, self: participant("me", "Алекс"), peers: [participant("b", "Боря"), participant("v", "Вера")] });

  const client = {
    roomSession: session,
    camera: store(cameraState()) as unknown as Camera,
    microphoneKeys: createMicrophoneKeys({ session, shell: { present: false, register: () => undefined, choose: () => undefined, subscribe: () => () => undefined }, storage: memoryStorage(), win: null, doc: null }),
    screen: { ...store(screenState), availability: () => null, embedded: () => false } as unknown as ScreenShare,
    mesh: { connectionState: () => null, ...store(0) },
    playback: createPlaybackPreferences(memoryStorage()),
    askForFreshVideo: async () => undefined,
  } as unknown as RoomClient;
  counts.speaking.length = 0;
  mount(
    createElement(
      RoomClientContext.Provider,
      { value: client },
      createElement(RoomStage, { room: ROOM }),
      createElement(ChatPanel, { roomName: ROOM.name, visible: true }),
      createElement(ControlBar, { chatVisible: true, onToggleChat: () => undefined }),
    ),
  );
}

let said = 0;
function receive(count = 1) {
  for (let index = 0; index < count; index += 1) {
    said += 1;
    react.act(() => socket.fire("chat:message", { id: `m-${said}`, name: "Боря", time: 1_765_000_000_000 + said * 1000, text: `Сообщение ${said}` }));
  }
}

/** How many chat rows render while `change` runs. */
function rowsRenderedBy(change: () => void): number {
  const before = counts.rows;
  react.act(change);
  return counts.rows - before;
}

const chatRows = () => container.byClass("chat-message");
const chatInput = () => container.findAll((element) => element.getAttribute("aria-label") === "Сообщение")[0]!;

beforeEach(async () => {
  await inRoom();
  return () => react.act(() => root.unmount());
});

describe("a received chat message", () => {
  test.each([10, CHAT_LIMIT])("renders only its own row with %i lines shown", (lines) => {
    receive(lines);
    expect(chatRows()).toHaveLength(lines);
    expect(rowsRenderedBy(() => receive())).toBe(1);
    expect(chatRows()).toHaveLength(Math.min(lines + 1, CHAT_LIMIT));
    expect(chatRows().at(-1)!.textContent).toContain(`Сообщение ${said}`);
    expect(container.byClass("count")[1]!.textContent).toBe(String(Math.min(lines + 1, CHAT_LIMIT)));
  });

  test("past the cap the oldest row leaves and the newest shows its time", () => {
    receive(CHAT_LIMIT + 5);
    const texts = chatRows().map((row) => row.byClass("chat-text")[0]!.textContent);
    expect(texts[0]).toBe(`Сообщение ${said - CHAT_LIMIT + 1}`);
    expect(texts.at(-1)).toBe(`Сообщение ${said}`);
    expect(chatRows().at(-1)!.findAll((element) => element.tagName === "time")[0]!.textContent).toBe(
      chatTime(1_765_000_000_000 + said * 1000),
    );
  });
});

describe("changes elsewhere render no chat row", () => {
  beforeEach(() => receive(CHAT_LIMIT));

  test("a keystroke in the chat box renders the box alone; sending clears it", () => {
    const input = chatInput();
    expect(rowsRenderedBy(() => input.typeText("привет"))).toBe(0);
    const send = container.findAll((element) => element.getAttribute("title") === "Отправить")[0]!;
    expect(send.getAttribute("disabled")).toBeNull();
    expect(rowsRenderedBy(() => input.parentNode!.dispatch("submit"))).toBe(0);
    expect(socket.lastOf("chat:send").payload).toEqual({ text: "привет" });
    expect(input.value).toBe("");
  });

  test.each([
    ["a presence change", () => socket.fire("peer:state", participant("b", "Боря", { muted: true }))],
    ["a newcomer", () => socket.fire("peer:joined", participant("g", "Гена"))],
    ["a departure", () => socket.fire("peer:left", "v")],
    ["deafening", () => session.toggleDeafened()],
    ["a new error line", () => session.setError("Что-то пошло не так")],
  ])("%s", (_name, change) => {
    expect(rowsRenderedBy(change)).toBe(0);
  });

  test("a presence change renders that card alone and shows on it", () => {
    counts.avatars.length = 0;
    react.act(() => socket.fire("peer:state", participant("b", "Боря", { muted: true })));
    // The card may render twice (its speaking detector stops with the microphone), no other card at all.
    expect(new Set(counts.avatars)).toEqual(new Set(["Боря"]));
    const card = container.findAll((element) => element.getAttribute("data-participant-id") === "b")[0]!;
    expect(card.textContent).toContain("Микрофон выключен");
  });

  test("someone starting and stopping to speak renders nothing and marks their card and avatar", () => {
    expect(counts.speaking.length).toBeGreaterThan(0);
    const self = container.findAll((element) => element.getAttribute("data-participant-id") === "me")[0]!;
    const avatar = self.findAll((element) => String(element.getAttribute("class")).startsWith("avatar"))[0]!;
    counts.avatars.length = 0;
    expect(rowsRenderedBy(() => counts.speaking[0]!(true))).toBe(0);
    expect(self.getAttribute("data-speaking")).toBe("true");
    expect(avatar.getAttribute("title")).toBe("Алекс говорит");
    expect(rowsRenderedBy(() => counts.speaking[0]!(false))).toBe(0);
    expect(self.getAttribute("data-speaking")).toBe("false");
    expect(avatar.getAttribute("title")).toBeNull();
    expect(counts.avatars).toEqual([]);
  });
});

test("the time formatter is built once however many lines render", async () => {
  const { chatTime: realChatTime } = await vi.importActual<typeof import("./roomView")>("./roomView");
  realChatTime(0);
  const built = vi.spyOn(Intl, "DateTimeFormat");
  try {
    for (let index = 0; index < CHAT_LIMIT; index += 1) realChatTime(1_765_000_000_000 + index * 60_000);
    expect(built).not.toHaveBeenCalled();
  } finally {
    built.mockRestore();
  }
  expect(realChatTime("2026-12-15T18:05:07+03:00")).toMatch(/^\d\d:\d\d$/);
});
