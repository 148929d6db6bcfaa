// Push-to-talk and the mute shortcut around a real room session: in mesh mode
// the microphone track's enablement is what the other people hear, on the
// media server path the session's mute as well; "peer:state" is what the room
// is told. Then the stored settings and the parts the screen shows.
import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { createDeviceStorage, readMicrophoneKeys, STORAGE_KEYS, type DeviceStorage } from "../../platform/deviceStorage";
import type { ShellKeyReport, ShellKeys } from "../../platform/shellKeys";
import { createMediaServerSession } from "../sfu/session";
import { createLazyMediaServerSession } from "../sfu/lazySession";
import { createRoomSession, type RoomSession } from "../../room/roomSession";
import { asTrack, fakeSdk, FakeRoom, inputTrack } from "../../testing/fakeLiveKit";
import { FakeSocket } from "../../testing/testSocket";
import {
  CHOOSING_TIMEOUT_MS,
  createMicrophoneKeys,
  KEY_CHOOSER_ATTRIBUTE,
  RELEASE_TAIL_MS,
  type MicrophoneKeys,
  type MicrophoneKeysState,
} from "./microphoneKeys";
import { keyLabel, pushToTalkStatus } from "./microphoneKeyLabels";
import { MicrophoneKeysSettings, PushToTalkStatus } from "./MicrophoneKeysSettings";
import { participant } from "../../testing/participants";

class FakeTrack {
  enabled = true;
  readyState: "live" | "ended" = "live";
  private ended: Array<() => void> = [];
  stop = () => void (this.readyState = "ended");
  addEventListener(_type: string, listener: () => void) {
    this.ended.push(listener);
  }
  applyConstraints = async () => undefined;
  end() {
    this.readyState = "ended";
    for (const listener of this.ended) listener();
  }
}

/** The window's key, blur and focus listeners; events carry the element they happen in. */
class FakeWindow {
  private listeners = new Map<string, Array<(event: unknown) => void>>();
  addEventListener(type: string, listener: (event: unknown) => void) {
    this.listeners.set(type, [...(this.listeners.get(type) ?? []), listener]);
  }
  removeEventListener(type: string, listener: (event: unknown) => void) {
    this.listeners.set(type, (this.listeners.get(type) ?? []).filter((entry) => entry !== listener));
  }
  fire(type: string, event: object = {}) {
    for (const listener of this.listeners.get(type) ?? []) listener(event);
  }
  key(type: "keydown" | "keyup", code: string, patch: { target?: unknown; repeat?: boolean } = {}) {
    const event = { code, repeat: false, isComposing: false, target: BUTTON, defaultPrevented: false, ...patch };
    const full = Object.assign(event, {
      preventDefault: () => void (event.defaultPrevented = true),
      stopPropagation: () => undefined,
    });
    this.fire(type, full);
    return full;
  }
}

const BUTTON = { tagName: "BUTTON", type: "button" };
const CHAT_INPUT = { tagName: "INPUT", type: "text" };

class FakeShell implements ShellKeys {
  present = true;
  register = vi.fn();
  choose = vi.fn();
  private listeners = new Set<(report: ShellKeyReport) => void>();
  subscribe(listener: (report: ShellKeyReport) => void) {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  }
  report(report: ShellKeyReport) {
    for (const listener of this.listeners) listener(report);
  }
}

function memoryStorage(values: Record<string, string> = {}): DeviceStorage {
  const map = new Map(Object.entries(values));
  return createDeviceStorage(() => ({
    getItem: (key) => map.get(key) ?? null,
    setItem: (key, value) => void map.set(key, value),
    removeItem: (key) => void map.delete(key),
  }));
}

const PUSH_TO_TALK = { [STORAGE_KEYS.microphoneMode]: "push-to-talk", [STORAGE_KEYS.pushToTalkKey]: "F8", [STORAGE_KEYS.muteToggleKey]: "KeyM" };

let socket: FakeSocket;
let session: RoomSession;
let storage: DeviceStorage;
let win: FakeWindow;
let shell: FakeShell;
let focus: { hasFocus: () => boolean; activeElement: unknown };
let keys: MicrophoneKeys;
let stopKeys: () => void;
let microphones: FakeTrack[];

function setUp(stored: Record<string, string> = PUSH_TO_TALK, present = true, mediaServer = false) {
  socket = new FakeSocket();
  storage = memoryStorage(stored);
  microphones = [];
  FakeRoom.made = [];
  session = createRoomSession({
    socket,
    serverOrigin: () => "https://voice.test",
    notify: () => undefined,
    capture: {
      available: () => true,
      getUserMedia: async () => {
        const track = mediaServer ? (inputTrack("audio") as unknown as FakeTrack) : new FakeTrack();
        microphones.push(track);
        const sent = mediaServer ? asTrack(track as never) : track;
        return { getTracks: () => [sent], getAudioTracks: () => [sent] } as unknown as MediaStream;
      },
    },
    storage,
    transport: { mediaTransport: mediaServer ? "sfu" : "mesh", iceServers: [] },
    fetchImpl: async () => new Response(JSON.stringify({ mediaTransport: mediaServer ? "sfu" : "mesh", iceServers: [] })),
    mediaServer: (callbacks) =>
      createLazyMediaServerSession({ ...callbacks, incomingVideo: { register: () => () => undefined } }, async () => ({
        createMediaServerSession: (options) =>
          createMediaServerSession({
            ...options,
            loadSdk: async () => fakeSdk,
            createStream: (track) => ({ id: `stream-${track.id}`, getTracks: () => [track] }) as unknown as MediaStream,
          }),
      })),
  });
  session.start();
  socket.serverConnect("me");
  socket.fire("room:list", [{ id: "lobby", name: "Лобби", topic: "", count: 0 }]);
  session.setDisplayName("Алекс");
  win = new FakeWindow();
  shell = new FakeShell();
  shell.present = present;
  focus = { hasFocus: () => true, activeElement: BUTTON };
  keys = createMicrophoneKeys({ session, shell, storage, win, doc: focus as unknown as Document });
  stopKeys = keys.start();
}

async function join(media?: { url: string; token: string }) {
  await session.join();
  socket.lastOf("room:join").ack!({ ok: true, self: participant("me", "Алекс"), peers: [participant("b", "Боря")], media });
  return microphones.at(-1)!;
}

const announcements = () => socket.sentOf("peer:state").map((sent) => sent.payload);

beforeEach(() => setUp());
afterEach(() => {
  stopKeys();
  vi.useRealTimers();
});

describe("push-to-talk", () => {
  test("sends only while the key is held and for the release tail, without a word to the room", async () => {
    const microphone = await join();
    vi.useFakeTimers();
    expect(microphone.enabled).toBe(false);
    expect(keys.getState()).toMatchObject({ mode: "push-to-talk", transmitting: false });
    expect(session.getState().microphoneMuted).toBe(false);

    expect(win.key("keydown", "F8").defaultPrevented).toBe(true);
    expect(microphone.enabled).toBe(true);
    expect(keys.getState().transmitting).toBe(true);
    win.key("keydown", "F8", { repeat: true });
    win.key("keyup", "F8");
    vi.advanceTimersByTime(RELEASE_TAIL_MS - 1);
    expect(microphone.enabled).toBe(true);
    vi.advanceTimersByTime(1);
    expect(microphone.enabled).toBe(false);
    expect(keys.getState().transmitting).toBe(false);

    // A press within the tail keeps the microphone open through it.
    win.key("keydown", "F8");
    win.key("keyup", "F8");
    vi.advanceTimersByTime(RELEASE_TAIL_MS - 50);
    win.key("keydown", "F8");
    vi.advanceTimersByTime(RELEASE_TAIL_MS * 5);
    expect(microphone.enabled).toBe(true);
    win.key("keyup", "F8");
    vi.advanceTimersByTime(RELEASE_TAIL_MS);
    expect(microphone.enabled).toBe(false);
    expect(announcements()).toEqual([]);
  });

  test("a muted microphone stays silent while the key is held, and unmuting then sends", async () => {
    const microphone = await join();
    await session.toggleMicrophone();
    win.key("keydown", "F8");
    expect(microphone.enabled).toBe(false);
    expect(keys.getState().transmitting).toBe(false);
    await session.toggleMicrophone();
    expect(microphone.enabled).toBe(true);
    expect(keys.getState().transmitting).toBe(true);
  });

  test("a screen share's announcement counts a microphone push-to-talk holds back as on", async () => {
    await join();
    session.announceScreen(true, false);
    await session.toggleMicrophone();
    session.announceScreen(false, false);
    expect(announcements()).toEqual([
      { muted: false, screenAudio: false, sharing: true },
      { muted: true },
      { muted: true, screenAudio: false, sharing: false },
    ]);
  });

  test("a failed microphone ends the transmission, and the one opened again waits for the key", async () => {
    vi.useFakeTimers();
    const first = await join();
    win.key("keydown", "F8");
    first.end();
    expect(keys.getState().transmitting).toBe(false);
    expect(session.getState()).toMatchObject({ microphoneMuted: true, audioWarning: "device-unavailable" });
    win.key("keyup", "F8");
    vi.advanceTimersByTime(RELEASE_TAIL_MS);
    await session.toggleMicrophone();
    const second = microphones.at(-1)!;
    expect(second).not.toBe(first);
    expect(session.getState().microphoneMuted).toBe(false);
    expect(second.enabled).toBe(false);
    win.key("keydown", "F8");
    expect(second.enabled).toBe(true);
  });

  test("leaving with the key held ends the transmission at once; its late release touches nothing", async () => {
    const first = await join();
    win.key("keydown", "F8");
    session.leave();
    expect(keys.getState().transmitting).toBe(false);
    const second = await join();
    expect(second.enabled).toBe(false);
    win.key("keyup", "F8");
    shell.report({ kind: "key", key: "F8", pressed: false });
    expect(second.enabled).toBe(false);
    expect(first.readyState).toBe("ended");
    expect(keys.getState().transmitting).toBe(false);
  });

  test("typing in a text field never transmits or toggles; the shell's report of it neither", async () => {
    setUp({ [STORAGE_KEYS.microphoneMode]: "push-to-talk", [STORAGE_KEYS.pushToTalkKey]: "KeyV", [STORAGE_KEYS.muteToggleKey]: "KeyM" });
    const microphone = await join();
    for (const target of [CHAT_INPUT, { tagName: "TEXTAREA" }, { tagName: "DIV", isContentEditable: true }, { tagName: "INPUT" }]) {
      for (const code of ["KeyV", "KeyM"]) {
        expect(win.key("keydown", code, { target }).defaultPrevented).toBe(false);
        win.key("keyup", code, { target });
      }
    }
    focus.activeElement = CHAT_INPUT;
    shell.report({ kind: "key", key: "KeyV", pressed: true });
    shell.report({ kind: "key", key: "KeyM", pressed: true });
    expect(microphone.enabled).toBe(false);
    expect(announcements()).toEqual([]);
    // The same keys outside a text field do act.
    win.key("keydown", "KeyV", { target: { tagName: "INPUT", type: "checkbox" } });
    expect(microphone.enabled).toBe(true);
  });
});

test("on the media server path the key unmutes and mutes the session's track, which its publishing keeps", async () => {
  setUp(PUSH_TO_TALK, true, true);
  const microphone = await join({ url: "wss://media.test", token: "token" });
  await vi.waitFor(() => expect(FakeRoom.made).toHaveLength(1));
  const room = FakeRoom.made[0]!;
  room.connection.resolve();
  await vi.waitFor(() => expect(room.published).toHaveLength(1));
  const published = room.published[0]!.track;
  await vi.waitFor(() => expect(published.isMuted).toBe(true));
  expect(microphone.enabled).toBe(false);

  win.key("keydown", "F8");
  expect(microphone.enabled).toBe(true);
  await vi.waitFor(() => expect(published.isMuted).toBe(false));
  win.key("keyup", "F8");
  await vi.waitFor(() => expect(published.isMuted).toBe(true));
  expect(microphone.enabled).toBe(false);

  // The mute shortcut with the key up: muted and unmuted, and still closed; only it speaks to the room.
  win.key("keydown", "KeyM");
  win.key("keyup", "KeyM");
  win.key("keydown", "KeyM");
  await vi.waitFor(() => expect(session.getState().microphoneMuted).toBe(false));
  expect(announcements()).toEqual([{ muted: true }, { muted: false }]);
  await new Promise((resolve) => setTimeout(resolve, 0));
  expect(published.isMuted).toBe(true);
  expect(microphone.enabled).toBe(false);
  win.key("keydown", "F8");
  await vi.waitFor(() => expect(published.isMuted).toBe(false));
});

describe("both sources and the focus", () => {
  beforeEach(() => vi.useFakeTimers());
  const released = () => {
    vi.advanceTimersByTime(RELEASE_TAIL_MS);
    return !keys.getState().transmitting;
  };

  test("a press told by both and released by either is one press", async () => {
    const microphone = await join();
    win.key("keydown", "F8");
    shell.report({ kind: "key", key: "F8", pressed: true });
    shell.report({ kind: "key", key: "F8", pressed: false });
    expect(released()).toBe(true);
    expect(microphone.enabled).toBe(false);
    // The page's late key-up after the program's release changes nothing.
    win.key("keyup", "F8");
    shell.report({ kind: "key", key: "F8", pressed: true });
    win.key("keyup", "F8");
    expect(released()).toBe(true);
  });

  test.each([
    ["in a plain browser", true, false, null],
    ["when the desktop cannot see keys outside the window", true, true, { available: false, keys: ["F8", "KeyM"] }],
    ["when the program watches another key only", true, true, { available: true, keys: ["KeyM"] }],
    ["when the program watches the key", false, true, { available: true, keys: ["F8", "KeyM"] }],
  ])("a blur while held %s releases it: %s", async (_case, releases, present, answer) => {
    setUp(PUSH_TO_TALK, present);
    await join();
    if (answer) shell.report({ kind: "state", ...answer });
    win.key("keydown", "F8");
    win.fire("blur");
    expect(released()).toBe(releases);
    if (!releases) {
      // The program reports the release made in the other window.
      shell.report({ kind: "key", key: "F8", pressed: false });
      expect(released()).toBe(true);
    }
  });

  test.each([
    ["kept across a blur", () => win.key("keydown", "F8"), () => win.fire("blur")],
    ["told by the program while away", () => win.fire("blur"), () => shell.report({ kind: "key", key: "F8", pressed: true })],
  ])("a hold %s ends when the focus comes back, for a release lost in the switch", async (_case, first, second) => {
    await join();
    shell.report({ kind: "state", available: true, keys: ["F8", "KeyM"] });
    first();
    second();
    expect(released()).toBe(false);
    win.fire("focus");
    expect(released()).toBe(true);
    // A key still held presses again with its repeats.
    win.key("keydown", "F8", { repeat: true });
    expect(keys.getState().transmitting).toBe(true);
  });
});

describe("mute shortcut", () => {
  test("mutes and unmutes through the microphone switch, once per press whoever tells", async () => {
    setUp({ [STORAGE_KEYS.muteToggleKey]: "KeyM" });
    const microphone = await join();
    expect(keys.getState().mode).toBe("voice");
    expect(microphone.enabled).toBe(true);
    win.key("keydown", "KeyM");
    win.key("keydown", "KeyM", { repeat: true });
    shell.report({ kind: "key", key: "KeyM", pressed: true });
    expect(session.getState().microphoneMuted).toBe(true);
    expect(microphone.enabled).toBe(false);
    shell.report({ kind: "key", key: "KeyM", pressed: false });
    win.key("keyup", "KeyM");
    shell.report({ kind: "key", key: "KeyM", pressed: true });
    expect(session.getState().microphoneMuted).toBe(false);
    expect(microphone.enabled).toBe(true);
    expect(announcements()).toEqual([{ muted: true }, { muted: false }]);
    // Outside a room the key does nothing.
    session.leave();
    shell.report({ kind: "key", key: "KeyM", pressed: false });
    win.key("keydown", "KeyM");
    expect(announcements()).toHaveLength(2);
  });
});

describe("settings", () => {
  test("off by default: voice mode sends as before and the program is asked for nothing", async () => {
    setUp({});
    const microphone = await join();
    expect(keys.getState()).toMatchObject({ mode: "voice", pushToTalkKey: "", muteToggleKey: "", transmitting: false });
    for (const code of ["F8", "KeyM", "Space"]) {
      expect(win.key("keydown", code).defaultPrevented).toBe(false);
      win.key("keyup", code);
    }
    win.fire("blur");
    expect(microphone.enabled).toBe(true);
    expect(announcements()).toEqual([]);
    expect(shell.register).not.toHaveBeenCalled();
    expect(pushToTalkStatus(keys.getState())).toBeNull();
  });

  test("choosing push-to-talk asks for its key; Escape cancels, a key press chooses and is stored", async () => {
    setUp({});
    const microphone = await join();
    keys.setMode("push-to-talk");
    expect(keys.getState()).toMatchObject({ mode: "voice", choosing: "push-to-talk" });
    expect(win.key("keydown", "Escape").defaultPrevented).toBe(true);
    expect(keys.getState()).toMatchObject({ mode: "voice", choosing: null });
    expect(microphone.enabled).toBe(true);

    keys.setMode("push-to-talk");
    // Keys that cannot serve are passed over: F5 reloads the page, IntlRo is none the program watches.
    for (const code of ["F5", "IntlRo"]) expect(win.key("keydown", code).defaultPrevented).toBe(true);
    expect(keys.getState()).toMatchObject({ mode: "voice", choosing: "push-to-talk" });
    win.key("keydown", "KeyV");
    // The release of the chosen key does nothing else on the page.
    expect(win.key("keyup", "KeyV").defaultPrevented).toBe(true);
    expect(keys.getState()).toMatchObject({ mode: "push-to-talk", pushToTalkKey: "KeyV", choosing: null, transmitting: false });
    expect(microphone.enabled).toBe(false);
    expect(pushToTalkStatus(keys.getState())).toBe("Рация: удерживай V");
    expect(shell.register).toHaveBeenLastCalledWith(["KeyV"]);

    // A chosen key's release lost in a blur is not owed: the next press and release are the key's own.
    keys.startChoosing("push-to-talk");
    win.key("keydown", "KeyV");
    win.fire("blur");
    vi.useFakeTimers();
    win.key("keydown", "KeyV");
    expect(microphone.enabled).toBe(true);
    win.key("keyup", "KeyV");
    vi.advanceTimersByTime(RELEASE_TAIL_MS);
    vi.useRealTimers();
    expect(microphone.enabled).toBe(false);

    // The mute shortcut cannot take the push-to-talk key.
    keys.startChoosing("mute-toggle");
    win.key("keydown", "KeyV");
    expect(keys.getState()).toMatchObject({ choosing: "mute-toggle", taken: true, muteToggleKey: "" });
    win.key("keydown", "F9");
    expect(keys.getState()).toMatchObject({ choosing: null, taken: false, muteToggleKey: "F9" });
    expect(shell.register).toHaveBeenLastCalledWith(["KeyV", "F9"]);

    // Back to voice: sending at once; the keys stay for next time.
    win.key("keydown", "KeyV");
    keys.setMode("voice");
    expect(microphone.enabled).toBe(true);
    expect(keys.getState().transmitting).toBe(false);
    expect(shell.register).toHaveBeenLastCalledWith(["F9"]);
    keys.setMode("push-to-talk");
    expect(keys.getState()).toMatchObject({ mode: "push-to-talk", choosing: null });
    expect([STORAGE_KEYS.microphoneMode, STORAGE_KEYS.pushToTalkKey, STORAGE_KEYS.muteToggleKey].map((key) => storage.getItem(key))).toEqual([
      "push-to-talk",
      "KeyV",
      "F9",
    ]);

    // Removing the push-to-talk key leaves push-to-talk.
    keys.clearKey("push-to-talk");
    expect(keys.getState()).toMatchObject({ mode: "voice", pushToTalkKey: "" });
    expect(microphone.enabled).toBe(true);
  });

  test("a key is chosen only by a press outside text fields; choosing ends on typing, a click elsewhere or after 10 s", async () => {
    setUp({});
    const microphone = await join();
    const unchanged = { mode: "voice", pushToTalkKey: "", muteToggleKey: "", choosing: null };
    const chooser = { closest: (selector: string) => (selector === `[${KEY_CHOOSER_ATTRIBUTE}]` ? {} : null) };
    const elsewhere = { closest: () => null };
    const ends: Array<[string, () => void]> = [
      // «Рация» with no key, then the first letter typed into the chat: the letter is the chat's.
      ["a key typed into a text field", () => expect(win.key("keydown", "KeyH", { target: CHAT_INPUT }).defaultPrevented).toBe(false)],
      ["the focus moving into a text field", () => win.fire("focusin", { target: CHAT_INPUT })],
      ["a click elsewhere", () => win.fire("pointerdown", { target: elsewhere })],
      ["10 s without a key", () => vi.advanceTimersByTime(CHOOSING_TIMEOUT_MS)],
    ];
    for (const [what, end] of ends) {
      vi.useFakeTimers();
      keys.setMode("push-to-talk");
      // A click on the chooser's own button and time short of the limit do not end it.
      win.fire("pointerdown", { target: chooser });
      vi.advanceTimersByTime(CHOOSING_TIMEOUT_MS - 1);
      expect(keys.getState().choosing, what).toBe("push-to-talk");
      end();
      expect(keys.getState(), what).toMatchObject(unchanged);
      // The next key is an ordinary key again.
      expect(win.key("keydown", "KeyH").defaultPrevented, what).toBe(false);
      expect(keys.getState(), what).toMatchObject(unchanged);
      vi.useRealTimers();
    }
    expect(microphone.enabled).toBe(true);
    expect(shell.choose).not.toHaveBeenCalledWith(expect.arrayContaining(["KeyH"]));

    // Choosing still works, and the program is told the chosen keys right after the press,
    // before the registration that names them; removing a key tells it too.
    keys.startChoosing("mute-toggle");
    win.key("keydown", "F9");
    expect(shell.choose).toHaveBeenLastCalledWith(["F9"]);
    expect(shell.choose.mock.invocationCallOrder.at(-1)!).toBeLessThan(shell.register.mock.invocationCallOrder.at(-1)!);
    expect(shell.register).toHaveBeenLastCalledWith(["F9"]);
    keys.clearKey("mute-toggle");
    expect(shell.choose).toHaveBeenLastCalledWith([]);
  });

  test("«Рация» is selected at once while its key is asked for; cancelled, «Голосом» is back", async () => {
    setUp({});
    await join();
    const checked = () =>
      [...renderToStaticMarkup(createElement(MicrophoneKeysSettings, { keys })).matchAll(/<input type="radio" name="qm-microphone-mode"( checked="")?\/>\s*([^<]+)/g)]
        .filter((match) => match[1])
        .map((match) => match[2]!.trim());
    keys.setMode("push-to-talk");
    expect(keys.getState()).toMatchObject({ mode: "voice", choosing: "push-to-talk", choosingForMode: true });
    expect(checked()).toEqual(["Рация"]);
    keys.setMode("voice");
    expect(keys.getState()).toMatchObject({ mode: "voice", choosing: null, choosingForMode: false });
    expect(checked()).toEqual(["Голосом"]);
    keys.setMode("push-to-talk");
    win.key("keydown", "F8");
    expect(keys.getState()).toMatchObject({ mode: "push-to-talk", choosingForMode: false });
    expect(checked()).toEqual(["Рация"]);
  });

  test("a key the program watches only inside the window asks to be chosen again", async () => {
    await join();
    shell.report({ kind: "state", available: true, keys: ["KeyM"] });
    expect(keys.getState().chooseAgain).toBe(true);
    expect(renderToStaticMarkup(createElement(MicrophoneKeysSettings, { keys }))).toContain("Выбери её здесь заново");
    shell.report({ kind: "state", available: true, keys: ["F8", "KeyM"] });
    expect(keys.getState().chooseAgain).toBe(false);
  });

  test("the keys are registered for the stay only, and the program's answer shows", async () => {
    expect(shell.register).not.toHaveBeenCalled();
    expect(keys.getState().outside).toBe("unknown");
    await join();
    expect(shell.register.mock.calls).toEqual([[["F8", "KeyM"]]]);
    shell.report({ kind: "state", available: false, keys: ["F8", "KeyM"] });
    expect(keys.getState().outside).toBe("unavailable");
    session.leave();
    expect(shell.register.mock.calls).toEqual([[["F8", "KeyM"]], [[]]]);

    setUp(PUSH_TO_TALK, false);
    expect(keys.getState().outside).toBe("browser");
  });

  test.each([
    ["KeyV", "V"],
    ["Digit7", "7"],
    ["Numpad3", "Num 3"],
    ["F8", "F8"],
    ["Space", "Пробел"],
    ["ControlRight", "Правый Ctrl"],
  ])("%s is shown as %s", (code, label) => {
    expect(keyLabel(code)).toBe(label);
  });
});

test.each([
  ["nothing stored", {}, { mode: "voice", pushToTalkKey: "", muteToggleKey: "" }],
  ["push-to-talk with its key", { mode: "push-to-talk", ptt: "F8", mute: "KeyM" }, { mode: "push-to-talk", pushToTalkKey: "F8", muteToggleKey: "KeyM" }],
  ["voice keeps the keys for later", { mode: "voice", ptt: "Space", mute: "" }, { mode: "voice", pushToTalkKey: "Space", muteToggleKey: "" }],
  ["push-to-talk without a key", { mode: "push-to-talk", ptt: "" }, { mode: "voice", pushToTalkKey: "", muteToggleKey: "" }],
  ["an unknown mode", { mode: "PTT", ptt: "F8" }, { mode: "voice", pushToTalkKey: "F8", muteToggleKey: "" }],
  ["keys the program cannot watch", { mode: "push-to-talk", ptt: "F25", mute: "v" }, { mode: "voice", pushToTalkKey: "", muteToggleKey: "" }],
  ["Escape, which cancels a choice, and F5, which reloads", { mode: "push-to-talk", ptt: "Escape", mute: "F5" }, { mode: "voice", pushToTalkKey: "", muteToggleKey: "" }],
  ["one key for both", { mode: "push-to-talk", ptt: "KeyV", mute: "KeyV" }, { mode: "push-to-talk", pushToTalkKey: "KeyV", muteToggleKey: "" }],
])("stored microphone keys: %s", (_case, stored: { mode?: string; ptt?: string; mute?: string }, expected) => {
  const values: Record<string, string> = {};
  if (stored.mode !== undefined) values[STORAGE_KEYS.microphoneMode] = stored.mode;
  if (stored.ptt !== undefined) values[STORAGE_KEYS.pushToTalkKey] = stored.ptt;
  if (stored.mute !== undefined) values[STORAGE_KEYS.muteToggleKey] = stored.mute;
  expect(readMicrophoneKeys(memoryStorage(values))).toEqual(expected);
});

describe("on screen", () => {
  const OFF: MicrophoneKeysState = { mode: "voice", pushToTalkKey: "", muteToggleKey: "", choosing: null, taken: false, outside: "unknown", transmitting: false, chooseAgain: false, choosingForMode: false };
  const keysShowing = (patch: Partial<MicrophoneKeysState>) =>
    ({ getState: () => ({ ...OFF, ...patch }), subscribe: () => () => undefined }) as unknown as MicrophoneKeys;
  const buttons = (html: string) => [...html.matchAll(/<button[^>]*>(.*?)<\/button>/g)].map((match) => match[1]);

  test.each([
    ["voice mode", {}, ""],
    ["push-to-talk, silent", { mode: "push-to-talk", pushToTalkKey: "F8" }, '<span class="control-ptt" data-transmitting="false">Рация: удерживай F8</span>'],
    [
      "push-to-talk, on the air",
      { mode: "push-to-talk", pushToTalkKey: "KeyV", transmitting: true },
      '<span class="control-ptt is-transmitting" data-transmitting="true">Рация: удерживай V<strong> · В эфире</strong></span>',
    ],
  ] as const)("the control bar's status in %s", (_case, patch, html) => {
    expect(renderToStaticMarkup(createElement(PushToTalkStatus, { keys: keysShowing(patch) }))).toBe(html);
  });

  test("the microphone section offers the mode and the keys, and says when keys work only in the window", () => {
    const render = (patch: Partial<MicrophoneKeysState>) => renderToStaticMarkup(createElement(MicrophoneKeysSettings, { keys: keysShowing(patch) }));
    const off = render({});
    expect(off).toContain("<legend>Режим микрофона</legend>");
    expect(off).toMatch(/checked=""\/> Голосом/);
    expect(off).toContain("Горячие клавиши");
    expect(buttons(off)).toEqual(["Не задана", "Не задана"]);
    expect(off).not.toContain("только пока");

    const choosing = render({ mode: "push-to-talk", pushToTalkKey: "F8", choosing: "mute-toggle", taken: true, outside: "unavailable" });
    expect(choosing).toMatch(/checked=""\/> Рация/);
    expect(buttons(choosing)).toEqual(["F8", "Убрать", "Нажми клавишу…"]);
    expect(choosing).toContain("Эта клавиша уже занята другим действием.");
    expect(choosing).toContain("Здесь клавиши работают, только пока окно Quillmoor активно");
    expect(render({ outside: "browser" })).toContain("В браузере клавиши работают, только пока вкладка Quillmoor активна.");
    expect(render({ outside: "available" })).not.toContain("только пока");
  });
});
