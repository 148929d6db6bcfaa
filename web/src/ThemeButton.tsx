import Check from "lucide-react/dist/esm/icons/check.js";
import Palette from "lucide-react/dist/esm/icons/palette.js";
import X from "lucide-react/dist/esm/icons/x.js";
import { useEffect, useRef, useState, useSyncExternalStore, type PointerEvent } from "react";
import { THEMES } from "./themeList";
import { themeStore } from "./themeStore";

/** The theme button and its dialog; the theme itself lives in the theme store. */
export function ThemeButton() {
  const theme = useSyncExternalStore(themeStore.subscribe, themeStore.getTheme);
  const [open, setOpen] = useState(false);
  const dialogRef = useRef<HTMLDialogElement>(null);

  useEffect(() => themeStore.connect(), []);

  useEffect(() => {
    const dialog = dialogRef.current;
    if (!dialog) return;
    if (open) {
      if (!dialog.open) dialog.showModal();
      dialog.querySelector<HTMLInputElement>('input[name="quillmoor-theme"]:checked')?.focus({ preventScroll: true });
    } else if (dialog.open) {
      dialog.close();
    }
  }, [open]);

  function closeOnBackdrop(event: PointerEvent<HTMLDialogElement>) {
    const dialog = event.currentTarget;
    if (event.target !== dialog) return;
    const box = dialog.getBoundingClientRect();
    const inside =
      event.clientX >= box.left && event.clientX <= box.right && event.clientY >= box.top && event.clientY <= box.bottom;
    if (!inside) setOpen(false);
  }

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
      <dialog
        ref={dialogRef}
        className="theme-dialog"
        aria-labelledby="theme-dialog-title"
        aria-describedby="theme-dialog-text"
        onClose={() => setOpen(false)}
        onPointerDown={closeOnBackdrop}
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
        <fieldset className="theme-options">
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
      </dialog>
    </>
  );
}
