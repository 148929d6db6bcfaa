import AudioLines from "lucide-react/dist/esm/icons/audio-lines.js";
import Mic from "lucide-react/dist/esm/icons/mic.js";
import MicOff from "lucide-react/dist/esm/icons/mic-off.js";
import Volume2 from "lucide-react/dist/esm/icons/volume-2.js";
import VolumeX from "lucide-react/dist/esm/icons/volume-x.js";
import { memo, useEffect, useRef } from "react";
import { AudioPlayer } from "./AudioPlayer";
import { PendingVideo } from "./PendingVideo";
import { screenAudioOf, voiceVolumeOf, type PlaybackPreferences } from "./playbackPreferences";
import type { IncomingVideoView, RemoteMedia } from "../types";
import { avatarLetter } from "../../ui/avatar";
import type { Participant } from "../../signalling/signallingPayloads";
import { watchSpeaking } from "./speaking";
import { VideoViewer } from "./VideoViewer";

export interface SelfVideo {
  camera: MediaStream | null;
  screen: MediaStream | null;
  mirror: boolean;
  mirrorBusy: boolean;
  onMirror: () => void;
}

export interface CardActions {
  refresh(participantId: string, kind: "camera" | "screen"): Promise<void>;
  connectionState(participantId: string): RTCPeerConnectionState | null;
  setVoiceVolume(name: string, volume: number): void;
  changeScreenAudio(name: string, change: { volume?: number; muted?: boolean }): void;
  /** How viewers show received videos (media-server videos through their track, with statistics). */
  incomingVideo?: IncomingVideoView | undefined;
}

/**
 * Marks the card while the person speaks: the card's data-speaking (which draws
 * the avatar's ring and picks the state label) and the avatar's tooltip.
 * Speaking turns on and off several times a second, so the detector writes
 * these two attributes itself instead of rendering the card; the card's markup
 * leaves both to it.
 */
function useSpeakingMarks(stream: MediaStream | null, enabled: boolean, name: string) {
  const card = useRef<HTMLLIElement>(null);
  const avatar = useRef<HTMLSpanElement>(null);
  useEffect(() => {
    const show = (speaking: boolean) => {
      card.current?.setAttribute("data-speaking", speaking ? "true" : "false");
      if (speaking) avatar.current?.setAttribute("title", `${name} говорит`);
      else avatar.current?.removeAttribute("title");
    };
    show(false);
    if (!stream || !enabled) return;
    return watchSpeaking(stream, show);
  }, [stream, enabled, name]);
  return { card, avatar };
}

function liveAudio(stream: MediaStream | null): boolean {
  return stream?.getAudioTracks().some((track) => track.readyState === "live") ?? false;
}

/**
 * One person of the room: their videos, identity, state and, for others, their
 * sound. Rendered again only when its own props change: a change of another
 * person leaves it alone.
 */
export const ParticipantCard = memo(function ParticipantCard({
  participant,
  isSelf,
  remote,
  own,
  microphone,
  deafened,
  preferences,
  actions,
}: {
  participant: Participant;
  isSelf: boolean;
  remote: RemoteMedia | null;
  own: SelfVideo | null;
  microphone: MediaStream | null;
  deafened: boolean;
  preferences: PlaybackPreferences;
  actions: CardActions;
}) {
  const { id, name } = participant;
  const camera = participant.camera ? (isSelf ? (own?.camera ?? null) : (remote?.camera ?? null)) : null;
  const screen = participant.sharing ? (isSelf ? (own?.screen ?? null) : (remote?.screen ?? null)) : null;
  const extra = !isSelf && (participant.camera || participant.sharing) ? (remote?.extraVideo ?? []) : [];
  const hasVideo = camera !== null || screen !== null || extra.length > 0;
  const expectsVideo = !isSelf && (participant.camera || participant.sharing);
  const voice = isSelf ? microphone : (remote?.audio ?? null);
  const speakingMarks = useSpeakingMarks(voice, !participant.muted, name);
  const voiceVolume = voiceVolumeOf(preferences, name);
  const screenPreference = screenAudioOf(preferences, name);
  const screenSound = !isSelf && participant.sharing && participant.screenAudio ? (remote?.screenAudio ?? null) : null;
  const screenSoundAvailable = participant.screenAudio && liveAudio(screenSound);
  const refresh = (kind: "camera" | "screen") => () => actions.refresh(id, kind);
  const screenPending = !isSelf && participant.sharing && !screen && extra.length === 0;
  const cameraPending = !isSelf && participant.camera && !camera && extra.length === 0;
  // How many tiles the card shows side by side where they fit (more than three wrap).
  const tiles = Math.min(3, Number(screen !== null || screenPending) + Number(camera !== null || cameraPending) + extra.length);

  return (
    <li
      className={hasVideo ? "participant-card has-video" : "participant-card"}
      data-participant-id={id}
      data-tiles={tiles > 0 ? tiles : undefined}
      ref={speakingMarks.card}
    >
      {tiles > 0 ? (
        <div className="participant-videos">
          {screen ? (
            <VideoViewer
              incoming={actions.incomingVideo}
              stream={screen}
              label={`${name}: демонстрация экрана`}
              caption="Экран"
              onRefresh={isSelf ? undefined : refresh("screen")}
            />
          ) : null}
          {screenPending ? (
            <PendingVideo kind="screen" connectionState={() => actions.connectionState(id)} onRefresh={refresh("screen")} />
          ) : null}
          {camera ? (
            <VideoViewer
              incoming={actions.incomingVideo}
              stream={camera}
              label={`Камера ${name}`}
              caption="Камера"
              mirror={isSelf ? own?.mirror : false}
              mirroredInStream={isSelf}
              mirrorBusy={own?.mirrorBusy}
              onMirror={isSelf ? own?.onMirror : undefined}
              onRefresh={isSelf ? undefined : refresh("camera")}
            />
          ) : null}
          {cameraPending ? (
            <PendingVideo kind="camera" connectionState={() => actions.connectionState(id)} onRefresh={refresh("camera")} />
          ) : null}
          {extra.map((stream, index) => (
            <VideoViewer
              key={stream.id}
              incoming={actions.incomingVideo}
              stream={stream}
              label={`Видео участника ${name}, поток ${index + 1}`}
              caption="Видео"
              onRefresh={refresh("screen")}
            />
          ))}
        </div>
      ) : null}

      <span
        className={hasVideo || expectsVideo ? "avatar" : "avatar avatar-large"}
        ref={speakingMarks.avatar}
        aria-hidden="true"
      >
        {avatarLetter(name)}
        <span className={participant.muted ? "presence-dot is-muted" : "presence-dot"} />
      </span>
      <span className="participant-name">
        {name}
        {isSelf ? " (ты)" : ""}
      </span>
      <span className="participant-state">
        {participant.muted ? (
          <span className="participant-muted" title="Микрофон выключен">
            <MicOff aria-hidden="true" size={14} /> Микрофон выключен
          </span>
        ) : (
          // Both labels stay in the document, one over the other; the card's
          // data-speaking picks the visible one, so a change builds no icon and
          // lays out nothing.
          <span className="participant-state-swap">
            <span className="participant-state-option" data-state="speaking">
              <AudioLines aria-hidden="true" size={14} /> Говорит
            </span>
            <span className="participant-state-option" data-state="idle">
              <Mic aria-hidden="true" size={14} /> На связи
            </span>
          </span>
        )}
      </span>
      {participant.sharing ? <span className="participant-media">Демонстрирует экран</span> : null}
      {participant.sharing && !isSelf ? (
        <div className="screen-audio-controls" role="group" aria-label={`Звук демонстрации ${name}`}>
          <button
            type="button"
            disabled={!screenSoundAvailable}
            aria-pressed={screenPreference.muted}
            aria-label={`${screenPreference.muted ? "Включить" : "Выключить"} звук демонстрации ${name}`}
            title="Меняется только у тебя; голос собеседника остаётся слышен"
            onClick={() => actions.changeScreenAudio(name, { muted: !screenPreference.muted })}
          >
            {screenPreference.muted || screenPreference.volume === 0 ? (
              <VolumeX aria-hidden="true" size={14} />
            ) : (
              <Volume2 aria-hidden="true" size={14} />
            )}
            <span>{screenPreference.muted || !screenSoundAvailable ? "Демка без звука" : "Звук демки"}</span>
          </button>
          {screenSoundAvailable ? (
            <>
              <span>{screenPreference.volume}%</span>
              <input
                type="range"
                min={0}
                max={100}
                step={1}
                value={screenPreference.volume}
                aria-label={`Громкость демонстрации ${name}`}
                aria-valuetext={`${screenPreference.volume}%`}
                onChange={(event) => actions.changeScreenAudio(name, { volume: Number(event.target.value), muted: false })}
              />
            </>
          ) : null}
        </div>
      ) : null}
      {participant.camera && !participant.sharing ? <span className="participant-media">Камера включена</span> : null}
      {!isSelf ? (
        <label className="volume-control">
          <span>
            Громкость {name}: {voiceVolume}%
          </span>
          <input
            type="range"
            min={0}
            max={100}
            step={1}
            value={voiceVolume}
            aria-label={`Громкость ${name}`}
            aria-valuetext={`${voiceVolume}%`}
            onChange={(event) => actions.setVoiceVolume(name, Number(event.target.value))}
          />
        </label>
      ) : null}
      {!isSelf && remote?.audio ? (
        <AudioPlayer stream={remote.audio} muted={deafened} name={name} volume={voiceVolume} kind="voice" />
      ) : null}
      {screenSound && screenSoundAvailable ? (
        <AudioPlayer
          stream={screenSound}
          muted={deafened || screenPreference.muted}
          name={name}
          volume={screenPreference.volume}
          kind="screen"
        />
      ) : null}
    </li>
  );
});
