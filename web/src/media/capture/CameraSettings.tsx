import type { Camera, CameraState } from "./camera";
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
        <label>
          Устройство
          <select value={settings.device} onChange={(event) => void camera.changeSettings({ device: event.target.value })}>
            <option value="">Камера по умолчанию</option>
            {devices.map((device, index) => (
              <option key={device.deviceId || index} value={device.deviceId}>
                {device.label || `Камера ${index + 1}`}
              </option>
            ))}
          </select>
        </label>
        <label>
          Разрешение
          <select value={settings.resolution} onChange={(event) => void camera.changeSettings({ resolution: event.target.value })}>
            {resolutionOptions(forChosen, settings.resolution).map((option) => (
              <option key={option.value} value={option.value}>
                {option.label}
              </option>
            ))}
          </select>
        </label>
        <label>
          Частота кадров
          <select value={settings.frameRate} onChange={(event) => void camera.changeSettings({ frameRate: event.target.value })}>
            {frameRateOptions(forChosen, settings.frameRate).map((option) => (
              <option key={option.value} value={option.value}>
                {option.label}
              </option>
            ))}
          </select>
        </label>
        <label>
          Битрейт
          <select value={settings.bitrate} onChange={(event) => void camera.changeBitrate(event.target.value)}>
            {bitrateOptions(settings.bitrate).map((kbps) => (
              <option key={kbps} value={String(kbps)}>
                {bitrateLabel(kbps)}
              </option>
            ))}
          </select>
        </label>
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
