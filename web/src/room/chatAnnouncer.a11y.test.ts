import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { ChatMessage } from "../signalling/signallingPayloads";
import { createStore } from "../ui/store";
import { CHAT_ANNOUNCE_GAP_MS, chatAnnouncement, createChatAnnouncer } from "./chatAnnouncer";

const line = (id: string, name: string, text: string): ChatMessage => ({ id, name, text, time: 0 });

function room() {
  const session = createStore({ chat: [] as ChatMessage[], displayName: "Алекс ", joined: true });
  let focused = false;
  const announcer = createChatAnnouncer(session, () => focused);
  const told: string[] = [];
  announcer.subscribe(() => told.push(announcer.getState().text));
  const say = (...lines: ChatMessage[]) => session.set({ chat: [...session.getState().chat, ...lines] });
  return { session, announcer, told, say, focus: (on: boolean) => (focused = on) };
}

describe("chat announcements", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  test.each([
    [[line("1", "Боря", "Привет")], "Сообщение в чате от Боря: Привет"],
    [[line("1", "Боря", "Раз"), line("2", "Вера", "Два")], "В чате 2 новых сообщения. Последнее от Вера: Два"],
    [Array.from({ length: 5 }, (_, index) => line(String(index), "Боря", `№${index}`)), "В чате 5 новых сообщений. Последнее от Боря: №4"],
    [Array.from({ length: 21 }, (_, index) => line(String(index), "Боря", "…")), "В чате 21 новое сообщение. Последнее от Боря: …"],
  ])("%# reads as %j", (lines, text) => {
    expect(chatAnnouncement(lines)).toBe(text);
  });

  test("tells other people's lines at once, then at most one burst per gap", () => {
    const { told, say } = room();
    say(line("1", "Боря", "Привет"));
    expect(told).toEqual(["Сообщение в чате от Боря: Привет"]);
    say(line("2", "Вера", "Раз"));
    say(line("3", "Вера", "Два"));
    say(line("4", "Боря", "Три"));
    expect(told).toHaveLength(1);
    vi.advanceTimersByTime(CHAT_ANNOUNCE_GAP_MS);
    expect(told).toEqual(["Сообщение в чате от Боря: Привет", "В чате 3 новых сообщения. Последнее от Боря: Три"]);
  });

  test("the same text twice is two announcements", () => {
    const { announcer, say } = room();
    say(line("1", "Боря", "ок"));
    const first = announcer.getState();
    vi.advanceTimersByTime(CHAT_ANNOUNCE_GAP_MS);
    say(line("2", "Боря", "ок"));
    expect(announcer.getState()).toEqual({ id: first.id + 1, text: first.text });
  });

  test("own lines, lines read in the focused chat and the chat of a left room are not told", () => {
    const { told, say, focus, session, announcer } = room();
    say(line("1", "Алекс", "Это я"));
    focus(true);
    say(line("2", "Боря", "Видно в чате"));
    focus(false);
    expect(told).toEqual([]);
    // A line waiting for its gap is dropped with the stay.
    say(line("3", "Боря", "Первое"));
    say(line("4", "Боря", "Второе"));
    session.set({ joined: false, chat: [] });
    vi.advanceTimersByTime(CHAT_ANNOUNCE_GAP_MS);
    expect(told).toEqual(["Сообщение в чате от Боря: Первое"]);
    announcer.stop();
    session.set({ joined: true, chat: [line("5", "Боря", "После")] });
    expect(told).toHaveLength(1);
  });
});
