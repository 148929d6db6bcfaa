import { useStore } from "../../ui/useStore";
import { keyLabel, MICROPHONE_KEY_TEXTS, pushToTalkStatus } from "./microphoneKeyLabels";
import { KEY_CHOOSER_ATTRIBUTE, type KeyAction, type MicrophoneKeys, type MicrophoneKeysState } from "./microphoneKeys";

const ACTIONS: ReadonlyArray<readonly [KeyAction, string]> = [
  ["push-to-talk", "Рация (удерживать)"],
  ["mute-toggle", "Включить или выключить микрофон"],
];

function keyOf(state: MicrophoneKeysState, action: KeyAction): string {
  return action === "push-to-talk" ? state.pushToTalkKey : state.muteToggleKey;
}

/** The microphone mode and the "Горячие клавиши" part of the microphone section. */
export function MicrophoneKeysSettings({ keys }: { keys: MicrophoneKeys }) {
  const state = useStore(keys);
  const note =
    state.outside === "unavailable"
      ? MICROPHONE_KEY_TEXTS.insideOnly
      : state.outside === "browser"
        ? MICROPHONE_KEY_TEXTS.browserOnly
        : state.chooseAgain
          ? MICROPHONE_KEY_TEXTS.chooseAgain
          : null;
  return (
    <div className="microphone-keys">
      <fieldset className="microphone-mode">
        <legend>Режим микрофона</legend>
        <label className="check">
          <input type="radio" name="qm-microphone-mode" checked={state.mode === "voice" && !state.choosingForMode} onChange={() => keys.setMode("voice")} /> Голосом
        </label>
        <label className="check">
          <input
            type="radio"
            name="qm-microphone-mode"
            checked={state.mode === "push-to-talk" || state.choosingForMode}
            onChange={() => keys.setMode("push-to-talk")}
          />{" "}
          Рация
        </label>
      </fieldset>
      <p className="section-label">Горячие клавиши</p>
      {ACTIONS.map(([action, label]) => {
        const key = keyOf(state, action);
        const choosing = state.choosing === action;
        return (
          <div className="hotkey-row" key={action} data-action={action}>
            <span className="hotkey-label">{label}</span>
            <button
              type="button"
              className={choosing ? "secondary-button hotkey-button is-choosing" : "secondary-button hotkey-button"}
              title="Выбрать клавишу: нажми её, Esc — отмена"
              aria-pressed={choosing}
              {...{ [KEY_CHOOSER_ATTRIBUTE]: action }}
              onClick={() => (choosing ? keys.cancelChoosing() : keys.startChoosing(action))}
            >
              {choosing ? MICROPHONE_KEY_TEXTS.choose : key ? keyLabel(key) : MICROPHONE_KEY_TEXTS.none}
            </button>
            {key && !choosing ? (
              <button type="button" className="secondary-button" title="Убрать клавишу" onClick={() => keys.clearKey(action)}>
                Убрать
              </button>
            ) : null}
          </div>
        );
      })}
      {state.taken ? (
        <p className="note" role="status">
          {MICROPHONE_KEY_TEXTS.taken}
        </p>
      ) : null}
      {note ? <p className="note">{note}</p> : null}
    </div>
  );
}

/** The control bar's push-to-talk status: the key to hold, and whether the microphone is on the air. */
export function PushToTalkStatus({ keys }: { keys: MicrophoneKeys }) {
  const state = useStore(keys);
  const status = pushToTalkStatus(state);
  if (!status) return null;
  return (
    <span className={state.transmitting ? "control-ptt is-transmitting" : "control-ptt"} data-transmitting={state.transmitting ? "true" : "false"}>
      {status}
      {state.transmitting ? <strong> · {MICROPHONE_KEY_TEXTS.transmitting}</strong> : null}
    </span>
  );
}
