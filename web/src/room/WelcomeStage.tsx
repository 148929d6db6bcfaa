import Mic from "lucide-react/dist/esm/icons/mic.js";
import type { FormEvent } from "react";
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
});

export function WelcomeStage({ room }: { room: Room }) {
  const { roomSession } = useRoomClient();
  const session = useStoreSelector(roomSession, selectWelcome, shallowEqual);
  const hasRoom = session.selectedRoomId !== "";
  const label = !session.online ? "Подключение к серверу..." : !hasRoom ? "Сначала создай канал" : `Войти в «${room.name}»`;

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
      <h2 className="welcome-heading">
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
