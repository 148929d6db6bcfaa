import Send from "lucide-react/dist/esm/icons/send.js";
import { memo, useEffect, useLayoutEffect, useRef, useState, type FormEvent } from "react";
import { useRoomClient } from "./roomClientContext";
import type { RoomSession } from "./roomSession";
import { avatarLetter } from "../ui/avatar";
import { useStoreSelector } from "../ui/useStore";
import { chatTime, isPinned } from "./roomView";
import type { ChatMessage } from "../signalling/signallingPayloads";

export const CHAT_INPUT_LIMIT = 500;

// The panel is split so that each part renders only for what it shows: a new
// message adds one row (the others are memoised by message), a keystroke
// renders the form alone, and a change elsewhere in the session renders none.

const selectChat = (state: ReturnType<RoomSession["getState"]>) => state.chat;
const selectPinRequest = (state: ReturnType<RoomSession["getState"]>) => state.chatPinRequest;

export function ChatPanel({ roomName, visible }: { roomName: string; visible: boolean }) {
  const { roomSession } = useRoomClient();
  return (
    <aside className="chat-panel" aria-label="Чат комнаты">
      <header className="chat-header">
        <h3>Чат комнаты</h3>
        <ChatCount roomSession={roomSession} />
      </header>
      <ChatList roomSession={roomSession} visible={visible} />
      <ChatForm roomSession={roomSession} roomName={roomName} />
    </aside>
  );
}

function ChatCount({ roomSession }: { roomSession: RoomSession }) {
  const count = useStoreSelector(roomSession, (state) => state.chat.length);
  return <span className="count">{count}</span>;
}

/** One message; rendered once, when it arrives. */
export const ChatRow = memo(function ChatRow({ message }: { message: ChatMessage }) {
  return (
    <li className="chat-message">
      <span className="avatar" aria-hidden="true">
        {avatarLetter(message.name)}
      </span>
      <div className="chat-body">
        <p className="chat-meta">
          <span className="chat-author">{message.name}</span> <time>{chatTime(message.time)}</time>
        </p>
        <p className="chat-text">{message.text}</p>
      </div>
    </li>
  );
});

/** Calls `run` once in the next frame however often it is asked for before then. */
function useFrameTask(run: () => void): () => void {
  const frame = useRef<number | null>(null);
  const latest = useRef(run);
  latest.current = run;
  useEffect(
    () => () => {
      if (frame.current !== null) cancelAnimationFrame(frame.current);
    },
    [],
  );
  return useRef(() => {
    if (frame.current !== null) return;
    if (typeof requestAnimationFrame !== "function") return latest.current();
    frame.current = requestAnimationFrame(() => {
      frame.current = null;
      latest.current();
    });
  }).current;
}

function ChatList({ roomSession, visible }: { roomSession: RoomSession; visible: boolean }) {
  const chat = useStoreSelector(roomSession, selectChat);
  const pinRequest = useStoreSelector(roomSession, selectPinRequest);
  const listRef = useRef<HTMLOListElement>(null);
  // Follows the user's scrolling (read in scroll events, when the layout is
  // fresh anyway), so a new message needs no measuring to decide.
  const pinned = useRef(true);

  const toEnd = () => {
    const list = listRef.current;
    if (list && pinned.current) list.scrollTop = Number.MAX_SAFE_INTEGER;
  };
  // A request to pin (join, own message, showing the chat) always wins; it
  // scrolls in the next frame, before its layout.
  const scrollSoon = useFrameTask(toEnd);
  useLayoutEffect(() => {
    pinned.current = true;
    scrollSoon();
  }, [pinRequest, visible, scrollSoon]);

  // New lines and a resized list scroll once they are laid out: a resize
  // observer reports after the layout, so scrolling there measures nothing
  // anew. Each newest line is watched until the next one arrives.
  const sizes = useRef<{ observer: ResizeObserver; newest: Element | null } | null>(null);
  useLayoutEffect(() => {
    const list = listRef.current;
    if (!list || typeof ResizeObserver === "undefined") return;
    if (!sizes.current) {
      sizes.current = { observer: new ResizeObserver(toEnd), newest: null };
      sizes.current.observer.observe(list);
    }
    const watched = sizes.current;
    const newest = list.lastElementChild;
    if (newest === watched.newest) return;
    if (watched.newest) watched.observer.unobserve(watched.newest);
    if (newest) watched.observer.observe(newest);
    watched.newest = newest;
  }, [chat]);
  useEffect(
    () => () => {
      sizes.current?.observer.disconnect();
      sizes.current = null;
    },
    [],
  );

  return (
    <ol
      ref={listRef}
      className="chat-list"
      onScroll={(event) => {
        pinned.current = isPinned(event.currentTarget);
      }}
    >
      {chat.length === 0 ? (
        <li className="chat-empty">
          <strong>Пока тихо</strong>
          <span>Напиши первое сообщение — оно останется только в этой комнате.</span>
        </li>
      ) : (
        chat.map((message) => <ChatRow key={message.id} message={message} />)
      )}
    </ol>
  );
}

/** The chat box: its draft lives here, so typing renders nothing else. */
function ChatForm({ roomSession, roomName }: { roomSession: RoomSession; roomName: string }) {
  const [draft, setDraft] = useState("");

  function submit(event: FormEvent) {
    event.preventDefault();
    if (roomSession.sendChat(draft)) setDraft("");
  }

  return (
    <form className="chat-form" onSubmit={submit}>
      <input
        aria-label="Сообщение"
        placeholder={`Написать в ${roomName}`}
        maxLength={CHAT_INPUT_LIMIT}
        value={draft}
        onChange={(event) => setDraft(event.target.value)}
      />
      <button type="submit" className="icon-button send-button" title="Отправить" aria-label="Отправить" disabled={draft.trim() === ""}>
        <Send aria-hidden="true" size={16} />
      </button>
    </form>
  );
}
