import Mic from "lucide-react/dist/esm/icons/mic.js";
import { useEffect, useRef, type FormEvent } from "react";
import { focusIsLost } from "../ui/focus";
import { useRoomClient } from "./roomClientContext";
import type { RoomSessionState } from "./roomSession";
import { DISPLAY_NAME_LIMIT } from "./roomSession";
import { avatarLetter } from "../ui/avatar";
import { shallowEqual, useStoreSelector } from "../ui/useStore";
import type { Room } from "../signalling/signallingPayloads";

const selectWelcome = (state: RoomSessionState) => ({
  selectedRoomId: state.selectedRoomId,
  online: state.online,
  displayName: state.displayName,
  error: state.error,
  connectFailures: state.connectFailures,
  connectCause: state.connectCause,
});

/** Failed attempts in a row after which the trouble is told instead of waited on. */
export const FAILURES_TOLD = 2;

/** While offline: which server is tried, and once attempts keep failing, why. */
export function connectionStatus(server: string, failures: number, cause: string): string {
  if (failures < FAILURES_TOLD) return `Подключаюсь к ${server}…`;
  return `Не удаётся подключиться к ${server}: ${cause}. Проверь адрес сервера или подожди: попытки продолжаются.`;
}

/** The desktop program's server settings, where there is a program to ask. */
function openServerSettings(): (() => void) | null {
  const ipc = typeof window === "undefined" ? undefined : window.ipc;
  if (typeof ipc?.postMessage !== "function") return null;
  return () => ipc.postMessage(JSON.stringify({ action: "settings" }));
}

export function WelcomeStage({ room, takeFocus = false }: { room: Room; takeFocus?: boolean }) {
  const heading = useRef<HTMLHeadingElement>(null);
  useEffect(() => {
    if (takeFocus && focusIsLost()) heading.current?.focus({ preventScroll: true });
  }, []);
  const { roomSession, serverOrigin } = useRoomClient();
  const session = useStoreSelector(roomSession, selectWelcome, shallowEqual);
  const hasRoom = session.selectedRoomId !== "";
  const label = !session.online ? "Подключение к серверу..." : !hasRoom ? "Сначала создай канал" : `Войти в «${room.name}»`;
  const settings = openServerSettings();

  function submit(event: FormEvent) {
    event.preventDefault();
    void roomSession.join();
  }

  return (
    <section className="welcome-stage">
      <div className="welcome-art" aria-hidden="true">
        <span />
        <span />
        <span />
      </div>
      <p className="eyebrow"> ТВОЙ ГОЛОС. ТВОЙ СЕРВЕР.</p>
      <h2 className="welcome-heading" ref={heading} tabIndex={-1}>
        Комната ждёт,
        <br />
        <em>зайди поболтать.</em>
      </h2>
      <p className="welcome-text">Общайся с друзьями голосом — без лишнего шума и чужих серверов.</p>
      <form className="join-form" onSubmit={submit}>
        <label htmlFor="display-name">Как тебя называть?</label>
        <div className="join-name">
          <span className="avatar avatar-large" aria-hidden="true">
            {avatarLetter(session.displayName)}
          </span>
          <input
            id="display-name"
            placeholder="Например, Алекс"
            maxLength={DISPLAY_NAME_LIMIT}
            required
            value={session.displayName}
            onChange={(event) => roomSession.setDisplayName(event.target.value)}
          />
        </div>
        <button type="submit" className="primary-button join-button" disabled={!session.online || !hasRoom}>
          {label}
        </button>
        <p className="error-line" role="alert">
          {session.error}
        </p>
        {!session.online ? (
          <p className="connection-status" role="status">
            {connectionStatus(serverOrigin, session.connectFailures, session.connectCause)}
            {settings && session.connectFailures >= FAILURES_TOLD ? (
              <>
                {" "}
                <button type="button" className="link-button" onClick={settings}>
                  Настройки сервера
                </button>
              </>
            ) : null}
          </p>
        ) : null}
        <p className="join-hint">
          <Mic aria-hidden="true" size={14} /> Приложение запросит доступ к микрофону
        </p>
      </form>
      <footer className="welcome-footer">
        <span>ЗАЩИЩЁННОЕ ГОЛОСОВОЕ ОБЩЕНИЕ</span>
        <span>
          QUILLMOOR <b>·</b> QM
        </span>
      </footer>
    </section>
  );
}
