import Plus from "lucide-react/dist/esm/icons/plus.js";
import Settings from "lucide-react/dist/esm/icons/settings.js";
import { useEffect, useState, useSyncExternalStore } from "react";
import { ChannelManagerDialog } from "../moderation/ChannelManagerDialog";
import { ChatPanel } from "./ChatPanel";
import { ControlBar } from "./ControlBar";
import { FeedbackButton } from "../feedback/FeedbackButton";
import { RoomStage } from "./RoomStage";
import { avatarLetter } from "../ui/avatar";
import { connectionPill, NARROW_QUERY, NO_ROOM } from "./roomView";
import { SoundsButton } from "../sounds/SoundsButton";
import { ThemeButton } from "../themes/ThemeButton";
import { useStore } from "../ui/useStore";
import { RoomClientContext, type RoomClient } from "./roomClientContext";
import { WelcomeStage } from "./WelcomeStage";

function startsNarrow(): boolean {
  try {
    return window.matchMedia(NARROW_QUERY).matches;
  } catch {
    return false;
  }
}

/** The client's one screen: rail, sidebar, top bar and the welcome or room stage. */
export function RoomScreen({ client }: { client: RoomClient }) {
  const { roomSession, notifications, latencyProbe, channelManager, feedbackForm } = client;
  const session = useStore(roomSession);
  const notice = useStore(notifications).notice;
  const latency = useSyncExternalStore(latencyProbe.subscribe, latencyProbe.getLatency);
  const [chatVisible, setChatVisible] = useState(() => !startsNarrow());

  useEffect(() => client.start(), [client]);

  const room = roomSession.currentRoom() ?? NO_ROOM;
  const openManager = () => channelManager.setOpen(true);
  const showChat = session.joined && chatVisible;

  return (
    <RoomClientContext.Provider value={client}>
    <div className={showChat ? "room-screen with-chat" : "room-screen"}>
      <div className="notice-region" role="status" aria-live="polite" aria-atomic="true">
        {notice ? <p className="notice">{notice.text}</p> : null}
      </div>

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

      <aside className="sidebar">
        <header className="sidebar-header">
          <h1>Quillmoor</h1>
          <p>Твой домашний сервер</p>
        </header>
        <div className="sidebar-label">
          <span>ГОЛОСОВЫЕ КОМНАТЫ · {session.rooms.length}</span>
          <button type="button" className="small-icon-button" title="Управление каналами" aria-label="Управление каналами" onClick={openManager}>
            <Plus aria-hidden="true" size={14} />
          </button>
        </div>
        <nav className="room-list" aria-label="Голосовые комнаты">
          {session.rooms.length === 0 ? (
            <p className="room-list-empty">
              Каналов пока нет.
              <br />
              Нажми «+» и создай первый.
            </p>
          ) : (
            session.rooms.map((item, index) => (
              <button
                key={item.id}
                type="button"
                className={item.id === session.selectedRoomId ? "room-item is-selected" : "room-item"}
                aria-current={item.id === session.selectedRoomId ? "true" : undefined}
                disabled={session.joined}
                onClick={() => roomSession.selectRoom(item.id)}
                title={item.name}
              >
                <span className={`room-symbol variant-${index % 3}`} aria-hidden="true">
                  {avatarLetter(item.name)}
                </span>
                <span className="room-item-text">
                  <span className="room-item-name">{item.name}</span>
                  <span className="room-item-topic">{item.topic}</span>
                </span>
                <span className="room-item-count">{item.count}</span>
              </button>
            ))
          )}
        </nav>
        <div className="sidebar-note">
          <strong>Твоя комната, твои правила</strong>
          <span>Quillmoor работает на твоём сервере.</span>
        </div>
        <div className="profile-bar">
          <span className="avatar">{avatarLetter(session.displayName)}</span>
          <span className="profile-text">
            <span className="profile-name">{session.displayName.trim() || "Гость"}</span>
            <span className="profile-status">{session.online ? "В сети" : "Нет соединения"}</span>
          </span>
          <button type="button" className="small-icon-button" title="Настройки пока недоступны" aria-label="Настройки пока недоступны">
            <Settings aria-hidden="true" size={16} />
          </button>
        </div>
      </aside>

      <main className="main-panel">
        <header className="top-bar">
          <p className="breadcrumb">
            <span>Голосовые комнаты</span> / <strong>{room.name}</strong>
          </p>
          <label className="check">
            <input
              type="checkbox"
              checked={session.processing.noiseSuppression}
              onChange={(event) => roomSession.setProcessing({ noiseSuppression: event.target.checked })}
            />{" "}
            Шумоподавление
          </label>
          <span className={session.online ? "connection-pill is-online" : "connection-pill"}>
            {connectionPill(session.online, latency)}
          </span>
        </header>
        <div className="stage-area">
          {session.joined ? <RoomStage session={session} room={room} /> : <WelcomeStage session={session} room={room} />}
          {showChat ? <ChatPanel session={session} room={room} visible={showChat} /> : null}
        </div>
        {session.joined ? (
          <ControlBar session={session} room={room} chatVisible={chatVisible} onToggleChat={() => setChatVisible(!chatVisible)} />
        ) : null}
      </main>

      <ChannelManagerDialog manager={channelManager} session={roomSession} />
    </div>
    </RoomClientContext.Provider>
  );
}
