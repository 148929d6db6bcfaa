import MicOff from "lucide-react/dist/esm/icons/mic-off.js";
import { roomSession } from "./roomClient";
import type { RoomSessionState } from "./roomSession";
import { AUDIO_WARNINGS, avatarLetter, roomTip } from "./roomView";
import type { Room } from "./signallingPayloads";

export function RoomStage({ session, room }: { session: RoomSessionState; room: Room }) {
  const alone = session.participants.length <= 1;
  const warning = session.audioWarning ? AUDIO_WARNINGS[session.audioWarning] : null;
  return (
    <section className="room-stage">
      <p className="eyebrow"> ГОЛОСОВОЙ КАНАЛ</p>
      <h2 className="room-heading">{room.name}</h2>
      <p className="room-topic">{room.topic}</p>

      {warning ? (
        <div className="audio-warning" role="note">
          <strong>{warning[0]}</strong>
          <span>{warning[1]}</span>
        </div>
      ) : null}

      <p className="section-label">Голосовое соединение</p>
      <details className="stage-section">
        <summary>Обработка микрофона</summary>
        <label className="check">
          <input
            type="checkbox"
            checked={session.processing.echoCancellation}
            onChange={(event) => roomSession.setProcessing({ echoCancellation: event.target.checked })}
          />{" "}
          Эхоподавление для колонок
        </label>
        <label className="check">
          <input
            type="checkbox"
            checked={session.processing.autoGainControl}
            onChange={(event) => roomSession.setProcessing({ autoGainControl: event.target.checked })}
          />{" "}
          Автогромкость микрофона
        </label>
        <p className="note">
          В Windows-приложении для наушников эти опции по умолчанию выключены. Если слушаешь через колонки, включи
          эхоподавление. Шумоподавление настраивается отдельно сверху.
        </p>
      </details>

      <h3 className="participants-heading">
        УЧАСТНИКИ <span className="count">{session.participants.length}</span>
      </h3>
      <ul className="participant-grid" aria-label="Участники">
        {session.participants.map((participant) => (
          <li key={participant.id} className="participant-card" data-participant-id={participant.id}>
            <span className="avatar avatar-large" aria-hidden="true">
              {avatarLetter(participant.name)}
            </span>
            <span className="participant-name">
              {participant.name}
              {participant.id === session.selfId ? " (ты)" : ""}
            </span>
            {participant.muted ? (
              <span className="participant-muted" title="Микрофон выключен" aria-label="Микрофон выключен">
                <MicOff aria-hidden="true" size={14} />
              </span>
            ) : null}
          </li>
        ))}
      </ul>
      {alone ? (
        <div className="waiting-card">
          <strong>Ты здесь пока один</strong>
          <span>Пригласи друзей, чтобы начать общение</span>
        </div>
      ) : null}
      <p className="room-tip">{roomTip(session.mediaState)}</p>
      <p className="error-line" role="alert">
        {session.error}
      </p>
    </section>
  );
}
