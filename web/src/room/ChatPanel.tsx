import Send from "lucide-react/dist/esm/icons/send.js";
import { useEffect, useLayoutEffect, useRef, useState, type FormEvent } from "react";
import { useRoomClient } from "./roomClientContext";
import type { RoomSessionState } from "./roomSession";
import { avatarLetter } from "../ui/avatar";
import { chatTime, isPinned } from "./roomView";
import type { Room } from "../signalling/signallingPayloads";

export const CHAT_INPUT_LIMIT = 500;

export function ChatPanel({ session, room, visible }: { session: RoomSessionState; room: Room; visible: boolean }) {
  const { roomSession } = useRoomClient();
  const [draft, setDraft] = useState("");
  const listRef = useRef<HTMLOListElement>(null);
  const pinned = useRef(true);

  function scrollToEnd() {
    const list = listRef.current;
    if (list && pinned.current) list.scrollTop = list.scrollHeight;
  }

  // A request to pin (join, own message, showing the chat) always wins.
  useLayoutEffect(() => {
    pinned.current = true;
  }, [session.chatPinRequest, visible]);
  useLayoutEffect(scrollToEnd, [session.chat, session.chatPinRequest, visible]);
  useEffect(() => {
    const list = listRef.current;
    if (!list || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(scrollToEnd);
    observer.observe(list);
    return () => observer.disconnect();
  }, []);

  function submit(event: FormEvent) {
    event.preventDefault();
    if (roomSession.sendChat(draft)) setDraft("");
  }

  return (
    <aside className="chat-panel" aria-label="Чат комнаты">
      <header className="chat-header">
        <h3>Чат комнаты</h3>
        <span className="count">{session.chat.length}</span>
      </header>
      <ol
        ref={listRef}
        className="chat-list"
        onScroll={(event) => {
          pinned.current = isPinned(event.currentTarget);
        }}
      >
        {session.chat.length === 0 ? (
          <li className="chat-empty">
            <strong>Пока тихо</strong>
            <span>Напиши первое сообщение — оно останется только в этой комнате.</span>
          </li>
        ) : (
          session.chat.map((message) => (
            <li key={message.id} className="chat-message">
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
          ))
        )}
      </ol>
      <form className="chat-form" onSubmit={submit}>
        <input
          aria-label="Сообщение"
          placeholder={`Написать в ${room.name}`}
          maxLength={CHAT_INPUT_LIMIT}
          value={draft}
          onChange={(event) => setDraft(event.target.value)}
        />
        <button type="submit" className="icon-button send-button" title="Отправить" aria-label="Отправить" disabled={draft.trim() === ""}>
          <Send aria-hidden="true" size={16} />
        </button>
      </form>
    </aside>
  );
}
