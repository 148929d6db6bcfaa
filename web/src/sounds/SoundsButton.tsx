import Bell from "lucide-react/dist/esm/icons/bell.js";
import BellOff from "lucide-react/dist/esm/icons/bell-off.js";
import X from "lucide-react/dist/esm/icons/x.js";
import { useState } from "react";
import { Modal } from "../ui/Modal";
import type { Notifications } from "./sounds";
import { isAudible, type SoundName } from "./sounds";
import { useStore } from "../ui/useStore";

const PREVIEWS: ReadonlyArray<readonly [SoundName, string]> = [
  ["join", "Вход"],
  ["leave", "Выход"],
  ["connection-lost", "Потеря связи"],
  ["reconnected", "Связь восстановлена"],
];

export function SoundsButton({ notifications }: { notifications: Notifications }) {
  const { preferences, silenced } = useStore(notifications);
  const [open, setOpen] = useState(false);
  const audible = isAudible({ ...preferences, silenced });
  return (
    <>
      <button
        type="button"
        className="theme-button"
        title="Звуковые оповещения"
        aria-label="Звуковые оповещения"
        aria-haspopup="dialog"
        aria-expanded={open}
        onClick={() => setOpen(true)}
      >
        {audible ? <Bell aria-hidden="true" size={18} /> : <BellOff aria-hidden="true" size={18} />}
        <span>Звуки</span>
      </button>
      <Modal open={open} onClose={() => setOpen(false)} className="theme-dialog sounds-dialog" labelledBy="sounds-title" describedBy="sounds-text">
        <div className="theme-dialog-header">
          <div>
            <p className="theme-dialog-eyebrow">ТВОЙ QUILLMOOR</p>
            <h2 id="sounds-title">Звуковые оповещения</h2>
          </div>
          <button type="button" className="icon-button" aria-label="Закрыть звуковые оповещения" title="Закрыть звуковые оповещения" onClick={() => setOpen(false)}>
            <X aria-hidden="true" size={18} />
          </button>
        </div>
        <p id="sounds-text" className="theme-dialog-text">
          Короткие сигналы входа и ухода участников, потери и восстановления твоей связи. Настройки сохраняются на этом
          устройстве.
        </p>
        <label className="check">
          <input
            type="checkbox"
            checked={preferences.enabled}
            onChange={(event) => notifications.changePreferences({ enabled: event.target.checked })}
          />{" "}
          Включить звуковые оповещения
        </label>
        <label className="volume-row">
          <span>
            Громкость оповещений {preferences.volume}%
          </span>
          <input
            type="range"
            min={0}
            max={100}
            step={1}
            aria-label="Громкость оповещений"
            aria-valuetext={`${preferences.volume}%`}
            value={preferences.volume}
            onChange={(event) => notifications.changePreferences({ volume: Number(event.target.value) })}
          />
        </label>
        {silenced ? (
          <p className="note">Режим «Без звука» заглушает и оповещения. Включи звук кнопкой наушников, чтобы их услышать.</p>
        ) : null}
        <fieldset className="sound-previews">
          <legend>Проверить звуки</legend>
          {PREVIEWS.map(([sound, label]) => (
            <button key={sound} type="button" className="secondary-button" disabled={!audible} onClick={() => notifications.preview(sound)}>
              {label}
            </button>
          ))}
        </fieldset>
        <div className="theme-dialog-footer">
          <p>В микрофон эти сигналы не подмешиваются.</p>
          <button type="button" className="primary-button" onClick={() => setOpen(false)}>
            Готово
          </button>
        </div>
      </Modal>
    </>
  );
}
