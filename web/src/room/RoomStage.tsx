import { useEffect, useMemo, useRef } from "react";
import { focusIsLost } from "../ui/focus";
import { CameraSettings } from "../media/capture/CameraSettings";
import { ScreenAudioOption, ScreenSettings } from "../media/capture/ScreenSettings";
import { CameraCheckDialog } from "./CameraCheckDialog";
import { ParticipantCard, type CardActions, type SelfVideo } from "../media/playback/ParticipantCard";
import { IncomingVideoSettings } from "../media/sfu/IncomingVideoSettings";
import { useRoomClient } from "./roomClientContext";
import type { RoomSessionState } from "./roomSession";
import { shallowEqual, useStore, useStoreSelector } from "../ui/useStore";
import { AUDIO_WARNINGS, roomTip } from "./roomView";
import type { Room } from "../signalling/signallingPayloads";

// What the stage shows of the session: not the chat, the rooms or the name.
const selectStage = (state: RoomSessionState) => ({
  participants: state.participants,
  selfId: state.selfId,
  remoteMedia: state.remoteMedia,
  deafened: state.deafened,
  audioWarning: state.audioWarning,
  error: state.error,
  mediaState: state.mediaState,
  mediaMode: state.mediaMode,
  echoCancellation: state.processing.echoCancellation,
  autoGainControl: state.processing.autoGainControl,
});

/** Who the processing note speaks of: the Windows program on Windows, the program elsewhere. */
export function processingNoteStart(platform = typeof navigator === "undefined" ? "" : navigator.platform): string {
  return /^Win/i.test(platform) ? "В Windows-приложении" : "В приложении";
}

export function RoomStage({ room, takeFocus = false }: { room: Room; takeFocus?: boolean }) {
  const heading = useRef<HTMLHeadingElement>(null);
  useEffect(() => {
    if (takeFocus && focusIsLost()) heading.current?.focus({ preventScroll: true });
  }, []);
  const { roomSession, camera, screen, mesh, playback, incomingVideo, askForFreshVideo } = useRoomClient();
  const session = useStoreSelector(roomSession, selectStage, shallowEqual);
  // The cards read connection states through the actions: a new set of actions
  // when a connection changes renders them again.
  const meshVersion = useStore(mesh);
  const actions = useMemo<CardActions>(
    () => ({
      refresh: askForFreshVideo,
      connectionState: (id) => mesh.connectionState(id),
      setVoiceVolume: (name, volume) => playback.setVoiceVolume(name, volume),
      changeScreenAudio: (name, change) => playback.changeScreenAudio(name, change),
      incomingVideo,
    }),
    [askForFreshVideo, mesh, playback, incomingVideo, meshVersion],
  );
  const alone = session.participants.length <= 1;
  const warning = session.audioWarning ? AUDIO_WARNINGS[session.audioWarning] : null;
  const cameraState = useStore(camera);
  const preferences = useStore(playback);
  const screenState = useStore(screen);
  const ownCamera = cameraState.on ? cameraState.sent : null;
  const ownScreen = screenState.sharing ? screenState.stream : null;
  const own = useMemo<SelfVideo>(
    () => ({
      camera: ownCamera,
      screen: ownScreen,
      mirror: cameraState.mirror,
      mirrorBusy: cameraState.busy,
      onMirror: () => void camera.switchMirror(),
    }),
    [ownCamera, ownScreen, cameraState.mirror, cameraState.busy, camera],
  );
  const screenReason = screen.availability();
  return (
    <section className="room-stage">
      <p className="eyebrow"> ГОЛОСОВОЙ КАНАЛ</p>
      <h2 className="room-heading" ref={heading} tabIndex={-1}>
        {room.name}
      </h2>
      <p className="room-topic">{room.topic}</p>

      {warning ? (
        <div className="audio-warning" role="note">
          <strong>{warning[0]}</strong>
          <span>{warning[1]}</span>
        </div>
      ) : null}

      <p className="section-label">Голосовое соединение</p>

      {/* One line each while closed, side by side where they fit: the people below stay in view. */}
      <div className="stage-settings">
        <CameraSettings camera={camera} state={cameraState} />
        {session.mediaMode === "sfu" ? <IncomingVideoSettings incomingVideo={incomingVideo} /> : null}
        <ScreenSettings screen={screen} state={screenState} mediaMode={session.mediaMode} />
        <details className="stage-section">
          <summary>Обработка микрофона</summary>
          <label className="check">
            <input
              type="checkbox"
              checked={session.echoCancellation}
              onChange={(event) => roomSession.setProcessing({ echoCancellation: event.target.checked })}
            />{" "}
            Эхоподавление для колонок
          </label>
          <label className="check">
            <input
              type="checkbox"
              checked={session.autoGainControl}
              onChange={(event) => roomSession.setProcessing({ autoGainControl: event.target.checked })}
            />{" "}
            Автогромкость микрофона
          </label>
          <p className="note">
            {processingNoteStart()} для наушников эти опции по умолчанию выключены. Если слушаешь через колонки, включи
            эхоподавление. Шумоподавление настраивается отдельно сверху.
          </p>
        </details>
      </div>
      <ScreenAudioOption screen={screen} state={screenState} />
      <CameraCheckDialog camera={camera} state={cameraState} />

      <h3 className="participants-heading">
        УЧАСТНИКИ <span className="count">{session.participants.length}</span>
      </h3>
      <ul className="participant-grid" aria-label="Участники">
        {session.participants.map((participant) => {
          const isSelf = participant.id === session.selfId;
          return (
            <ParticipantCard
              key={participant.id}
              participant={participant}
              isSelf={isSelf}
              remote={isSelf ? null : (session.remoteMedia.get(participant.id) ?? null)}
              own={isSelf ? own : null}
              microphone={isSelf ? roomSession.microphoneStream() : null}
              deafened={session.deafened}
              preferences={preferences}
              actions={actions}
            />
          );
        })}
      </ul>
      {alone ? (
        <div className="waiting-card">
          <strong>Ты здесь пока один</strong>
          <span>Пригласи друзей, чтобы начать общение</span>
        </div>
      ) : null}
      <p className="room-tip">{roomTip(session.mediaState)}</p>
      {screenReason ? (
        <p className="room-tip" id="screen-capture-availability">
          {screenReason}
        </p>
      ) : null}
      <p className="error-line" role="alert">
        {session.error}
      </p>
    </section>
  );
}
