import type { MediaMode } from "../types";
import type { ScreenShare, ScreenState } from "./screen";
import { SCREEN_NOTES } from "./screen";
import { SelectField } from "../../ui/SelectField";
import { SCREEN_FRAME_RATE_OPTIONS, SCREEN_RESOLUTION_OPTIONS, screenBitrateOptions } from "./screenOptions";

/** The screen share's quality form: size, frame rate and bitrate of the shared picture. */
export function ScreenSettings({ screen, state, mediaMode }: { screen: ScreenShare; state: ScreenState; mediaMode: MediaMode }) {
  const { settings } = state;
  return (
    <details className="stage-section screen-settings">
      <summary>Качество демонстрации экрана</summary>
      <div className="camera-form">
        <SelectField
          label="Разрешение"
          value={settings.resolution}
          options={SCREEN_RESOLUTION_OPTIONS}
          onChange={(resolution) => void screen.changeSettings({ resolution })}
        />
        <SelectField
          label="Частота кадров"
          value={settings.frameRate}
          options={SCREEN_FRAME_RATE_OPTIONS}
          onChange={(frameRate) => void screen.changeSettings({ frameRate })}
        />
        <SelectField
          label="Битрейт"
          value={settings.bitrate}
          options={screenBitrateOptions(settings.bitrate)}
          onChange={(bitrate) => void screen.changeBitrate(bitrate)}
        />
      </div>
      <p className="note">{(mediaMode === "sfu" ? SCREEN_NOTES.sfu : SCREEN_NOTES.mesh) + SCREEN_NOTES.common}</p>
    </details>
  );
}

/** The screen-sound choice, made before a share starts: a short hint beside it, the whole one as its tooltip. */
export function ScreenAudioOption({ screen, state }: { screen: ScreenShare; state: ScreenState }) {
  const embedded = screen.embedded();
  return (
    <div className="screen-audio-option" title={embedded ? SCREEN_NOTES.audioHintEmbedded : SCREEN_NOTES.audioHint}>
      <label className="check">
        <input
          type="checkbox"
          checked={state.sendAudio}
          disabled={state.sharing || state.busy}
          onChange={(event) => screen.setSendAudio(event.target.checked)}
        />{" "}
        Передавать звук демонстрации
      </label>
      <p className="note">{embedded ? SCREEN_NOTES.audioHintEmbeddedShort : SCREEN_NOTES.audioHintShort}</p>
    </div>
  );
}
