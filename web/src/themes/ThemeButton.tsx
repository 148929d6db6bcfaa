import Check from "lucide-react/dist/esm/icons/check.js";
import Palette from "lucide-react/dist/esm/icons/palette.js";
import X from "lucide-react/dist/esm/icons/x.js";
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { Modal } from "../ui/Modal";
import { THEMES } from "./themeList";
import { themeStore } from "./themeStore";

/** The theme button and its dialog; the theme itself lives in the theme store. */
export function ThemeButton() {
  const theme = useSyncExternalStore(themeStore.subscribe, themeStore.getTheme);
  const [open, setOpen] = useState(false);
  const optionsRef = useRef<HTMLFieldSetElement>(null);

  useEffect(() => themeStore.connect(), []);

  // The dialog opens on the chosen theme.
  useEffect(() => {
    if (open) optionsRef.current?.querySelector<HTMLInputElement>("input:checked")?.focus({ preventScroll: true });
  }, [open]);

  return (
    <>
      <button
        type="button"
        className="theme-button"
        title="Темы оформления"
        aria-label="Темы оформления"
        aria-haspopup="dialog"
        aria-expanded={open}
        onClick={() => setOpen(true)}
      >
        <Palette aria-hidden="true" size={18} />
        <span>Темы</span>
      </button>
      <Modal
        open={open}
        onClose={() => setOpen(false)}
        className="theme-dialog theme-picker"
        labelledBy="theme-dialog-title"
        describedBy="theme-dialog-text"
      >
        <div className="theme-dialog-header">
          <div>
            <p className="theme-dialog-eyebrow">ТВОЙ QUILLMOOR</p>
            <h2 id="theme-dialog-title">Темы оформления</h2>
          </div>
          <button
            type="button"
            className="icon-button"
            aria-label="Закрыть темы"
            title="Закрыть темы"
            onClick={() => setOpen(false)}
          >
            <X aria-hidden="true" size={18} />
          </button>
        </div>
        <p id="theme-dialog-text" className="theme-dialog-text">
          Выбери, как тебе удобнее. Тема меняется сразу и сохраняется только на этом устройстве.
        </p>
        <fieldset className="theme-options" ref={optionsRef}>
          <legend className="visually-hidden">Цветовая тема</legend>
          {THEMES.map((option) => {
            const checked = option.id === theme;
            return (
              <label key={option.id} className={checked ? "theme-option is-checked" : "theme-option"}>
                <input
                  type="radio"
                  name="quillmoor-theme"
                  value={option.id}
                  checked={checked}
                  onChange={() => themeStore.setTheme(option.id)}
                  aria-labelledby={`theme-name-${option.id}`}
                  aria-describedby={`theme-note-${option.id}`}
                />
                <span className="theme-preview" data-theme={option.id} aria-hidden="true">
                  <span className="theme-preview-rail" />
                  <span className="theme-preview-body">
                    <span className="theme-preview-line" />
                    <span className="theme-preview-card">
                      <span className="theme-preview-bubble" />
                    </span>
                  </span>
                </span>
                <span className="theme-option-text">
                  <span className="theme-option-name" id={`theme-name-${option.id}`}>
                    {option.name}
                  </span>
                  <span className="theme-option-note" id={`theme-note-${option.id}`}>
                    {option.description}
                  </span>
                </span>
                {checked ? <Check className="theme-option-check" aria-hidden="true" size={18} /> : null}
              </label>
            );
          })}
        </fieldset>
        <div className="theme-dialog-footer">
          <p>У каждого участника — своё оформление.</p>
          <button type="button" className="primary-button" onClick={() => setOpen(false)}>
            Готово
          </button>
        </div>
      </Modal>
    </>
  );
}
