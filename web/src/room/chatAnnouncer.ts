// What a screen reader hears of the room chat while the user is elsewhere: new
// lines of other people, told through a polite live region. A burst of lines
// becomes one announcement, so a busy chat never floods the reader; lines that
// arrive while the chat has the focus are read there and are not told again.

import { pluralForm, type PluralForms } from "../base/plural";
import type { ChatMessage } from "../signalling/signallingPayloads";
import { createStore, type Store } from "../ui/store";

/** The shortest time between two announcements of the chat. */
export const CHAT_ANNOUNCE_GAP_MS = 2_000;

const NEW_MESSAGES: PluralForms = ["новое сообщение", "новых сообщения", "новых сообщений"];

/** The announcement of lines that arrived since the last one (never empty). */
export function chatAnnouncement(messages: readonly ChatMessage[]): string {
  const last = messages[messages.length - 1];
  if (!last) return "";
  if (messages.length === 1) return `Сообщение в чате от ${last.name}: ${last.text}`;
  return `В чате ${messages.length} ${pluralForm(messages.length, NEW_MESSAGES)}. Последнее от ${last.name}: ${last.text}`;
}

export interface ChatSource {
  getState(): { chat: readonly ChatMessage[]; displayName: string; joined: boolean };
  subscribe(listener: () => void): () => void;
}

/** The region's text; a new id for every announcement, so a repeated text is told again. */
export interface Announcement {
  id: number;
  text: string;
}

export interface ChatAnnouncer extends Store<Announcement> {
  /** Stops following the chat and forgets what was waiting. */
  stop(): void;
}

/**
 * Follows `source`'s chat and keeps the text of the live region. `chatFocused`
 * says whether the focus is inside the chat panel now; the user's own lines
 * (by their display name, as the chat names its authors) are never told.
 */
export function createChatAnnouncer(
  source: ChatSource,
  chatFocused: () => boolean,
  // Called as plain functions: a browser refuses setTimeout called as another object's method.
  timers: { set: (run: () => void, ms: number) => unknown; clear: (timer: unknown) => void } = {
    set: (run, ms) => setTimeout(run, ms),
    clear: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
  },
): ChatAnnouncer {
  const store = createStore<Announcement>({ id: 0, text: "" });
  let seen = new Set(source.getState().chat.map((message) => message.id));
  let waiting: ChatMessage[] = [];
  let timer: unknown = null;
  let lastTold = Number.NEGATIVE_INFINITY;

  function tell(): void {
    timer = null;
    if (waiting.length === 0) return;
    lastTold = Date.now();
    store.replace({ id: store.getState().id + 1, text: chatAnnouncement(waiting) });
    waiting = [];
  }

  const unsubscribe = source.subscribe(() => {
    const { chat, displayName, joined } = source.getState();
    if (!joined) {
      seen = new Set();
      waiting = [];
      return;
    }
    const own = displayName.trim();
    const fresh = chat.filter((message) => !seen.has(message.id));
    if (fresh.length === 0) return;
    // The chat keeps its newest lines only: what it no longer holds is forgotten.
    seen = new Set(chat.map((message) => message.id));
    if (chatFocused()) return;
    waiting.push(...fresh.filter((message) => message.name !== own));
    if (waiting.length === 0 || timer !== null) return;
    const wait = Math.max(0, lastTold + CHAT_ANNOUNCE_GAP_MS - Date.now());
    if (wait === 0) tell();
    else timer = timers.set(tell, wait);
  });

  return {
    getState: store.getState,
    subscribe: store.subscribe,
    stop() {
      unsubscribe();
      if (timer !== null) timers.clear(timer);
      timer = null;
      waiting = [];
    },
  };
}
