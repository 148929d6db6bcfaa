import type { Camera, CameraState } from "./camera";
import { SelectField } from "../../ui/SelectField";
import { bitrateLabel, bitrateOptions, bitrateWarning, captureSummary, frameRateOptions, resolutionOptions } from "./cameraOptions";

const PREFERENCE_NOTE =
  "Размер и FPS запрашиваются как предпочтения. Камера и браузер могут выбрать ближайшее сочетание; качество у получателя зависит также от связи.";
const RANGE_NOTE = " Диапазоны камеры не гарантируют все сочетания разрешения и FPS.";
const NO_SNAPSHOT = "Включи камеру или её проверку: список уточнится по возможностям выбранного устройства.";

/** The camera quality form: device, size, frame rate, bitrate and the camera check. */
export function CameraSettings({ camera, state }: { camera: Camera; state: CameraState }) {
  const { settings, snapshot, devices } = state;
  const forChosen = snapshot && (settings.device === "" || snapshot.deviceId === settings.device) ? snapshot : null;
  const warning = bitrateWarning(Number(settings.bitrate));
  const status = state.check.status;
  return (
    <details className="stage-section camera-settings">
      <summary>Настройки веб-камеры</summary>
      <div className="camera-form">
        <SelectField
          label="Устройство"
          value={settings.device}
          options={[
            { value: "", label: "Камера по умолчанию" },
            ...devices.map((device, index) => ({
              value: device.deviceId,
              label: device.label || `Камера ${index + 1}`,
              key: device.deviceId || `camera-${index}`,
            })),
          ]}
          onChange={(device) => void camera.changeSettings({ device })}
        />
        <SelectField
          label="Разрешение"
          value={settings.resolution}
          options={resolutionOptions(forChosen, settings.resolution)}
          onChange={(resolution) => void camera.changeSettings({ resolution })}
        />
        <SelectField
          label="Частота кадров"
          value={settings.frameRate}
          options={frameRateOptions(forChosen, settings.frameRate)}
          onChange={(frameRate) => void camera.changeSettings({ frameRate })}
        />
        <SelectField
          label="Битрейт"
          value={settings.bitrate}
          options={bitrateOptions(settings.bitrate).map((kbps) => ({ value: String(kbps), label: bitrateLabel(kbps) }))}
          onChange={(bitrate) => void camera.changeBitrate(bitrate)}
        />
        <button type="button" className="secondary-button" onClick={() => void camera.openCheck()}>
          Проверить камеру
        </button>
      </div>
      {warning ? <p className="note" role="status">{warning}</p> : null}
      <p className="note">
        {forChosen ? `${captureSummary(forChosen)} ${status || PREFERENCE_NOTE}${RANGE_NOTE}` : status || NO_SNAPSHOT}
      </p>
    </details>
  );
}
