import Plus from "lucide-react/dist/esm/icons/plus.js";
import Settings from "lucide-react/dist/esm/icons/settings.js";
import { lazy, memo, Suspense, useCallback, useEffect, useRef, useState, useSyncExternalStore, type KeyboardEvent } from "react";
import { FeedbackButton } from "../feedback/FeedbackButton";
import { avatarLetter } from "../ui/avatar";
import { connectionPill, NARROW_QUERY, NO_ROOM } from "./roomView";
import { SoundsButton } from "../sounds/SoundsButton";
import { ThemeButton } from "../themes/ThemeButton";
import { shallowEqual, useStore, useStoreSelector } from "../ui/useStore";
import { RoomClientContext, type RoomClient } from "./roomClientContext";
import { WelcomeStage } from "./WelcomeStage";
import type { Room } from "../signalling/signallingPayloads";
import { LeaveCallDialog } from "./LeaveCallDialog";
import { countOf, PARTICIPANTS } from "../base/plural";
import { createChatAnnouncer, type ChatAnnouncer } from "./chatAnnouncer";

// The room's parts and the channel dialog load after the first screen; they are
// fetched as soon as it has shown, so entering a room does not wait for them.
const loadRoomParts = () => import("./roomParts");
const loadChannelDialog = () => import("../moderation/ChannelManagerDialog");
const RoomStage = lazy(() => loadRoomParts().then((parts) => ({ default: parts.RoomStage })));
const ChatPanel = lazy(() => loadRoomParts().then((parts) => ({ default: parts.ChatPanel })));
const ControlBar = lazy(() => loadRoomParts().then((parts) => ({ default: parts.ControlBar })));
const ChannelManagerDialog = lazy(() => loadChannelDialog().then((dialog) => ({ default: dialog.ChannelManagerDialog })));

function startsNarrow(): boolean {
  try {
    return window.matchMedia(NARROW_QUERY).matches;
  } catch {
    return false;
  }
}

type SessionState = ReturnType<RoomClient["roomSession"]["getState"]>;

/** The room the headings name: the room of the stay, else the selected room, else a placeholder. */
function useCurrentRoom(roomSession: RoomClient["roomSession"]): Room {
  // Reads the rooms, the selection and whether joined, through the session's own rule.
  return useStoreSelector(roomSession, () => roomSession.currentRoom() ?? NO_ROOM);
}

/** The client's one screen: rail, sidebar, top bar and the welcome or room stage. */
export function RoomScreen({ client }: { client: RoomClient }) {
  const { roomSession, notifications, channelManager, feedbackForm } = client;
  // Each part below subscribes to what it shows; this level only to the stage switch.
  const joined = useStoreSelector(roomSession, (state) => state.joined);
  const [chatVisible, setChatVisible] = useState(() => !startsNarrow());
  const toggleChat = useCallback(() => setChatVisible((visible) => !visible), []);

  useEffect(() => client.start(), [client]);
  useEffect(() => {
    // A failed fetch shows when the part is first rendered.
    loadRoomParts().catch(() => undefined);
    loadChannelDialog().catch(() => undefined);
  }, []);

  const openManager = useCallback(() => channelManager.setOpen(true), [channelManager]);
  const showChat = joined && chatVisible;

  return (
    <RoomClientContext.Provider value={client}>
    <div className={showChat ? "room-screen with-chat" : "room-screen"}>
      <NoticeRegion notifications={notifications} />
      <ChatAnnouncements roomSession={roomSession} />

      <nav className="rail" aria-label="Quillmoor">
        <img className="rail-mark" src="./quillmoor.svg" alt="" width={28} height={28} />
        <button type="button" className="rail-home" title="Quillmoor">
          QM
        </button>
        <button
          type="button"
          className="rail-button rail-add"
          title="Создать или удалить каналы"
          aria-label="Управление каналами"
          onClick={openManager}
        >
          <Plus aria-hidden="true" size={20} />
        </button>
        <div className="rail-bottom">
          <FeedbackButton form={feedbackForm} />
          <SoundsButton notifications={notifications} />
          <ThemeButton />
        </div>
      </nav>

      <Sidebar roomSession={roomSession} openManager={openManager} />

      <main className="main-panel">
        <TopBar client={client} />
        <div className="stage-area">
          <Stage roomSession={roomSession} joined={joined} showChat={showChat} />
        </div>
        {joined ? (
          <Suspense fallback={null}>
            <ControlBar chatVisible={chatVisible} onToggleChat={toggleChat} />
          </Suspense>
        ) : null}
      </main>

      <Suspense fallback={null}>
        <ChannelManagerDialog manager={channelManager} session={roomSession} />
      </Suspense>
      <LeaveCallDialog guard={client.callGuard} />
    </div>
    </RoomClientContext.Provider>
  );
}

function NoticeRegion({ notifications }: { notifications: RoomClient["notifications"] }) {
  const notice = useStore(notifications).notice;
  return (
    <div className="notice-region" role="status" aria-live="polite" aria-atomic="true">
      {notice ? <p className="notice">{notice.text}</p> : null}
    </div>
  );
}

/** Whether the keyboard focus is inside the chat panel, where new lines are read anyway. */
function chatFocused(): boolean {
  return document.activeElement?.closest(".chat-panel") != null;
}

/** A polite live region that tells new chat lines while the chat does not have the focus. */
function ChatAnnouncements({ roomSession }: { roomSession: RoomClient["roomSession"] }) {
  const [announcer, setAnnouncer] = useState<ChatAnnouncer | null>(null);
  useEffect(() => {
    const created = createChatAnnouncer(roomSession, chatFocused);
    setAnnouncer(created);
    return () => created.stop();
  }, [roomSession]);
  return (
    <div className="visually-hidden" aria-live="polite" aria-atomic="true" data-chat-announcements="">
      {announcer ? <Announcement announcer={announcer} /> : null}
    </div>
  );
}

function Announcement({ announcer }: { announcer: ChatAnnouncer }) {
  const { id, text } = useStore(announcer);
  // A new element for every announcement: the same words twice are read twice.
  return text ? <p key={id}>{text}</p> : null;
}

function Stage({ roomSession, joined, showChat }: { roomSession: RoomClient["roomSession"]; joined: boolean; showChat: boolean }) {
  const room = useCurrentRoom(roomSession);
  // A stage that replaces the other (a join, a leave) takes the focus the other had.
  const shown = useRef(false);
  useEffect(() => {
    shown.current = true;
  }, []);
  const takeFocus = shown.current;
  return (
    <>
      {joined ? (
        <Suspense fallback={null}>
          <RoomStage room={room} takeFocus={takeFocus} />
        </Suspense>
      ) : (
        <WelcomeStage room={room} takeFocus={takeFocus} />
      )}
      {showChat ? (
        <Suspense fallback={null}>
          <ChatPanel roomName={room.name} visible={showChat} />
        </Suspense>
      ) : null}
    </>
  );
}

function TopBar({ client }: { client: RoomClient }) {
  const { roomSession, latencyProbe } = client;
  const room = useCurrentRoom(roomSession);
  const online = useStoreSelector(roomSession, (state) => state.online);
  const noiseSuppression = useStoreSelector(roomSession, (state) => state.processing.noiseSuppression);
  const latency = useSyncExternalStore(latencyProbe.subscribe, latencyProbe.getLatency);
  return (
    <header className="top-bar">
      <p className="breadcrumb">
        <span>Голосовые комнаты</span> / <strong>{room.name}</strong>
      </p>
      <label className="check">
        <input
          type="checkbox"
          checked={noiseSuppression}
          onChange={(event) => roomSession.setProcessing({ noiseSuppression: event.target.checked })}
        />{" "}
        Шумоподавление
      </label>
      <span className={online ? "connection-pill is-online" : "connection-pill"}>{connectionPill(online, latency)}</span>
    </header>
  );
}

const selectSidebar = (state: SessionState) => ({
  rooms: state.rooms,
  selectedRoomId: state.selectedRoomId,
  joined: state.joined,
  displayName: state.displayName,
  online: state.online,
});

function Sidebar({ roomSession, openManager }: { roomSession: RoomClient["roomSession"]; openManager: () => void }) {
  const { rooms, selectedRoomId, joined, displayName, online } = useStoreSelector(roomSession, selectSidebar, shallowEqual);
  const select = useCallback((roomId: string) => roomSession.selectRoom(roomId), [roomSession]);
  return (
    <aside className="sidebar">
      <header className="sidebar-header">
        <h1>Quillmoor</h1>
        <p>Твой домашний сервер</p>
      </header>
      <div className="sidebar-label">
        <span>ГОЛОСОВЫЕ КОМНАТЫ · {rooms.length}</span>
        <button type="button" className="small-icon-button" title="Управление каналами" aria-label="Управление каналами" onClick={openManager}>
          <Plus aria-hidden="true" size={14} />
        </button>
      </div>
      <nav className="room-list" aria-label="Голосовые комнаты" onKeyDown={moveAmongRooms}>
        {rooms.length === 0 ? (
          <p className="room-list-empty">
            Каналов пока нет.
            <br />
            Нажми «+» и создай первый.
          </p>
        ) : (
          rooms.map((item, index) => (
            <RoomItem key={item.id} room={item} index={index} selected={item.id === selectedRoomId} joined={joined} onSelect={select} />
          ))
        )}
      </nav>
      <div className="sidebar-note">
        <strong>Твоя комната, твои правила</strong>
        <span>Quillmoor работает на твоём сервере.</span>
      </div>
      <div className="profile-bar">
        <span className="avatar">{avatarLetter(displayName)}</span>
        <span className="profile-text">
          <span className="profile-name">{displayName.trim() || "Гость"}</span>
          <span className="profile-status">{online ? "В сети" : "Нет соединения"}</span>
        </span>
        <button
          type="button"
          className="small-icon-button"
          title="Настройки пока недоступны"
          aria-label="Настройки пока недоступны"
          aria-disabled="true"
        >
          <Settings aria-hidden="true" size={16} />
        </button>
      </div>
    </aside>
  );
}

/** Up and Down (Home, End) move the focus along the room list; Tab leaves it. */
function moveAmongRooms(event: KeyboardEvent<HTMLElement>) {
  const steps: Record<string, number> = { ArrowDown: 1, ArrowUp: -1, Home: -Infinity, End: Infinity };
  const step = steps[event.key];
  if (step === undefined || event.altKey || event.ctrlKey || event.metaKey) return;
  const items = [...event.currentTarget.querySelectorAll<HTMLButtonElement>(".room-item:not(:disabled)")];
  if (items.length === 0) return;
  const at = items.indexOf(document.activeElement as HTMLButtonElement);
  const next = Number.isFinite(step) ? Math.min(items.length - 1, Math.max(0, (at === -1 ? 0 : at) + step)) : step < 0 ? 0 : items.length - 1;
  event.preventDefault();
  items[next]?.focus();
}

const RoomItem = memo(function RoomItem({
  room,
  index,
  selected,
  joined,
  onSelect,
}: {
  room: Room;
  index: number;
  selected: boolean;
  joined: boolean;
  onSelect: (roomId: string) => void;
}) {
  return (
    <button
      type="button"
      className={selected ? "room-item is-selected" : "room-item"}
      aria-current={selected ? "true" : undefined}
      disabled={joined}
      onClick={() => onSelect(room.id)}
      title={room.name}
    >
      <span className={`room-symbol variant-${index % 3}`} aria-hidden="true">
        {avatarLetter(room.name)}
      </span>
      <span className="room-item-text">
        <span className="room-item-name">{room.name}</span>
        <span className="room-item-topic">{room.topic}</span>
      </span>
      <span className="room-item-count" aria-hidden="true">
        {room.count}
      </span>
      <span className="visually-hidden">, {countOf(room.count, PARTICIPANTS)}</span>
    </button>
  );
});
