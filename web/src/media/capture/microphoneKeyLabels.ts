// What the interface shows of the microphone's keys: key names, the control
// bar's push-to-talk status and the texts of the settings. Kept apart from the
// keys' logic so that they load with the room's parts.

import type { MicrophoneKeysState } from "./microphoneKeys";

export const MICROPHONE_KEY_TEXTS = {
  choose: "Нажми клавишу…",
  none: "Не задана",
  taken: "Эта клавиша уже занята другим действием.",
  insideOnly: "Здесь клавиши работают, только пока окно Quillmoor активно: система не даёт видеть их в других программах.",
  browserOnly: "В браузере клавиши работают, только пока вкладка Quillmoor активна.",
  chooseAgain: "Клавиша пока работает, только когда окно Quillmoor активно. Выбери её здесь заново, чтобы она работала и в других программах.",
  transmitting: "В эфире",
} as const;

const KEY_NAMES: Record<string, string> = {
  Backquote: "`", Minus: "-", Equal: "=", BracketLeft: "[", BracketRight: "]", Backslash: "\\", Semicolon: ";",
  Quote: "'", Comma: ",", Period: ".", Slash: "/", IntlBackslash: "\\ (102-я)", Space: "Пробел", Tab: "Tab",
  CapsLock: "Caps Lock", Backspace: "Backspace", Enter: "Enter", PrintScreen: "Print Screen", ScrollLock: "Scroll Lock",
  Pause: "Pause", Insert: "Insert", Delete: "Delete", Home: "Home", End: "End", PageUp: "Page Up", PageDown: "Page Down",
  ArrowUp: "↑", ArrowDown: "↓", ArrowLeft: "←", ArrowRight: "→", NumLock: "Num Lock", NumpadDecimal: "Num .",
  NumpadEnter: "Num Enter", NumpadAdd: "Num +", NumpadSubtract: "Num -", NumpadMultiply: "Num *", NumpadDivide: "Num /",
  ShiftLeft: "Левый Shift", ShiftRight: "Правый Shift", ControlLeft: "Левый Ctrl", ControlRight: "Правый Ctrl",
  AltLeft: "Левый Alt", AltRight: "Правый Alt", MetaLeft: "Левый Win", MetaRight: "Правый Win", ContextMenu: "Меню",
};

/** The name of a key position as the interface shows it: "KeyV" → "V", "Numpad1" → "Num 1". */
export function keyLabel(code: string): string {
  if (/^Key[A-Z]$/.test(code)) return code.slice(3);
  if (/^Digit\d$/.test(code)) return code.slice(5);
  if (/^Numpad\d$/.test(code)) return `Num ${code.slice(6)}`;
  return KEY_NAMES[code] ?? code;
}

/** The control bar's microphone status in push-to-talk mode, or null in voice mode. */
export function pushToTalkStatus(state: Pick<MicrophoneKeysState, "mode" | "pushToTalkKey">): string | null {
  return state.mode === "push-to-talk" ? `Рация: удерживай ${keyLabel(state.pushToTalkKey)}` : null;
}
