import ChevronUp from "lucide-react/dist/esm/icons/chevron-up.js";
import Headphones from "lucide-react/dist/esm/icons/headphones.js";
import HeadphoneOff from "lucide-react/dist/esm/icons/headphone-off.js";
import MessageSquare from "lucide-react/dist/esm/icons/message-square.js";
import Mic from "lucide-react/dist/esm/icons/mic.js";
import MicOff from "lucide-react/dist/esm/icons/mic-off.js";
import MonitorOff from "lucide-react/dist/esm/icons/monitor-off.js";
import MonitorUp from "lucide-react/dist/esm/icons/monitor-up.js";
import PhoneOff from "lucide-react/dist/esm/icons/phone-off.js";
import Video from "lucide-react/dist/esm/icons/video.js";
import VideoOff from "lucide-react/dist/esm/icons/video-off.js";
import { MicrophoneKeysSettings, PushToTalkStatus } from "../media/capture/MicrophoneKeysSettings";
import { useRoomClient } from "./roomClientContext";
import { NO_ROOM } from "./roomView";
import { shallowEqual, useStore, useStoreSelector } from "../ui/useStore";
import type { RoomSessionState } from "./roomSession";
import { countOf, PARTICIPANTS } from "../base/plural";
import { useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { focusIsLost } from "../ui/focus";

const MICROPHONE_KEYS_TITLE = "Рация и горячие клавиши";

/**
 * A button that is disabled while its action runs loses the keyboard focus to
 * the page; it gets it back when the action ends, unless the user has moved on.
 */
function useFocusAcrossBusy(button: RefObject<HTMLButtonElement>, busy: boolean) {
  // Read while rendering the change, before the button is disabled and blurred.
  const hadFocus = useRef(false);
  const wasBusy = useRef(busy);
  if (busy && !wasBusy.current) hadFocus.current = typeof document !== "undefined" && document.activeElement === button.current;
  wasBusy.current = busy;
  useLayoutEffect(() => {
    if (busy || !hadFocus.current) return;
    hadFocus.current = false;
    if (focusIsLost()) button.current?.focus();
  }, [busy, button]);
}

const selectControls = (state: RoomSessionState) => ({
  microphoneBusy: state.microphoneBusy,
  microphoneMuted: state.microphoneMuted,
  deafened: state.deafened,
  participantCount: state.participants.length,
});

export function ControlBar({ chatVisible, onToggleChat }: { chatVisible: boolean; onToggleChat: () => void }) {
  const { roomSession, camera, screen, microphoneKeys } = useRoomClient();
  const [keysOpen, setKeysOpen] = useState(false);
  const microphoneGroup = useRef<HTMLDivElement>(null);
  const keysButton = useRef<HTMLButtonElement>(null);
  // The panel closes on Esc and on a press anywhere outside the microphone's group.
  useEffect(() => {
    if (!keysOpen) return;
    const outside = (event: Event) => {
      if (!microphoneGroup.current?.contains(event.target as Node)) setKeysOpen(false);
    };
    const escape = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || event.defaultPrevented) return;
      // The focus inside the panel goes back to the button that opened it.
      if (microphoneGroup.current?.contains(document.activeElement)) keysButton.current?.focus();
      setKeysOpen(false);
    };
    document.addEventListener("pointerdown", outside);
    document.addEventListener("keydown", escape);
    return () => {
      document.removeEventListener("pointerdown", outside);
      document.removeEventListener("keydown", escape);
    };
  }, [keysOpen]);
  const session = useStoreSelector(roomSession, selectControls, shallowEqual);
  const microphoneButton = useRef<HTMLButtonElement>(null);
  const cameraButton = useRef<HTMLButtonElement>(null);
  const screenButton = useRef<HTMLButtonElement>(null);
  const roomName = useStoreSelector(roomSession, () => roomSession.currentRoom()?.name ?? NO_ROOM.name);
  const cameraState = useStore(camera);
  const screenState = useStore(screen);
  useFocusAcrossBusy(microphoneButton, session.microphoneBusy);
  useFocusAcrossBusy(cameraButton, cameraState.busy);
  useFocusAcrossBusy(screenButton, screenState.busy);
  const mic = session.microphoneBusy
    ? { label: "Подключаю…", title: "Запрашиваю доступ к микрофону…" }
    : session.microphoneMuted
      ? { label: "Включить", title: "Включить микрофон" }
      : { label: "Микрофон", title: "Выключить микрофон" };
  return (
    <footer className="control-bar">
      <p className="control-status">
        <strong>Голос подключён</strong>
        <span className="control-room">
          {roomName} · {countOf(session.participantCount, PARTICIPANTS)}
        </span>
        <PushToTalkStatus keys={microphoneKeys} />
      </p>
      <div className="control-buttons">
        <div className="control-microphone" ref={microphoneGroup}>
          <button
            ref={microphoneButton}
            type="button"
            className={session.microphoneMuted ? "control-button is-off" : "control-button"}
            title={mic.title}
            aria-busy={session.microphoneBusy}
            disabled={session.microphoneBusy}
            onClick={() => void roomSession.toggleMicrophone()}
          >
            {session.microphoneMuted ? <MicOff aria-hidden="true" size={18} /> : <Mic aria-hidden="true" size={18} />}
            <span>{mic.label}</span>
          </button>
          <button
            ref={keysButton}
            type="button"
            className="control-more"
            title={MICROPHONE_KEYS_TITLE}
            aria-label={MICROPHONE_KEYS_TITLE}
            aria-expanded={keysOpen}
            aria-controls="microphone-keys-panel"
            onClick={() => setKeysOpen(!keysOpen)}
          >
            <ChevronUp aria-hidden="true" size={14} />
          </button>
          {keysOpen ? (
            <div id="microphone-keys-panel" className="control-popover" role="group" aria-label={MICROPHONE_KEYS_TITLE}>
              <MicrophoneKeysSettings keys={microphoneKeys} />
            </div>
          ) : null}
        </div>
        <button
          ref={cameraButton}
          type="button"
          className={cameraState.on ? "control-button is-active" : "control-button"}
          title={cameraState.on ? "Выключить камеру" : "Включить камеру"}
          aria-pressed={cameraState.on}
          aria-busy={cameraState.busy}
          disabled={cameraState.busy}
          onClick={() => void camera.toggle()}
        >
          {cameraState.on ? <Video aria-hidden="true" size={18} /> : <VideoOff aria-hidden="true" size={18} />}
          <span>{cameraState.on ? "Камера выкл." : "Камера"}</span>
        </button>
        <button
          ref={screenButton}
          type="button"
          className={screenState.sharing ? "control-button is-active" : "control-button"}
          title={screenState.sharing ? "Остановить демонстрацию" : "Демонстрировать экран"}
          aria-pressed={screenState.sharing}
          aria-busy={screenState.busy}
          disabled={screenState.busy}
          onClick={() => void screen.toggle()}
        >
          {screenState.sharing ? <MonitorOff aria-hidden="true" size={18} /> : <MonitorUp aria-hidden="true" size={18} />}
          <span>{screenState.sharing ? "Стоп экран" : "Экран"}</span>
        </button>
        <button
          type="button"
          className={session.deafened ? "control-button is-off" : "control-button"}
          title={session.deafened ? "Включить звук" : "Отключить звук"}
          aria-pressed={session.deafened}
          onClick={() => roomSession.toggleDeafened()}
        >
          {session.deafened ? <HeadphoneOff aria-hidden="true" size={18} /> : <Headphones aria-hidden="true" size={18} />}
          <span>{session.deafened ? "Без звука" : "Наушники"}</span>
        </button>
        <button
          type="button"
          className={chatVisible ? "control-button is-active" : "control-button"}
          title="Показать или скрыть чат"
          aria-pressed={chatVisible}
          onClick={onToggleChat}
        >
          <MessageSquare aria-hidden="true" size={18} />
          <span>Чат</span>
        </button>
        <button type="button" className="control-button leave-button" onClick={() => roomSession.leave()}>
          <PhoneOff aria-hidden="true" size={18} />
          <span>Выйти</span>
        </button>
      </div>
    </footer>
  );
}
