import { INCOMING_VIDEO_PRESETS } from "../../platform/deviceStorage";
import { useStore } from "../../ui/useStore";
import { PRESET_LABELS, type IncomingVideo } from "./incomingVideo";

const NOTE =
  "Авто подбирает качество каждого видео по размеру окна и доступной связи. Разверни видео, чтобы получить больше деталей. При экономии трафика в браузере — до 360p. Выбор действует только для тебя; сервер может снизить качество при плохой связи.";

/** "Качество просмотра": the preset of incoming video on this device (media server mode only). */
export function IncomingVideoSettings({ incomingVideo }: { incomingVideo: IncomingVideo }) {
  const { preset } = useStore(incomingVideo);
  return (
    <details className="stage-section incoming-video-settings">
      <summary>Качество просмотра</summary>
      <div className="camera-form">
        <label>
          Приём видео на этом устройстве
          <select
            aria-label="Качество входящего видео"
            value={preset}
            onChange={(event) => incomingVideo.setPreset(event.target.value)}
          >
            {INCOMING_VIDEO_PRESETS.map((value) => (
              <option key={value} value={value}>
                {PRESET_LABELS[value]}
              </option>
            ))}
          </select>
        </label>
      </div>
      <p className="note">{NOTE}</p>
    </details>
  );
}
