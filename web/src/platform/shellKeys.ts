// Keys outside the window: the desktop program watches the key positions the
// page registers and reports them while another program has the focus. It watches
// only keys the user chose by pressing them in its window: the page tells it the
// chosen keys right after such a press ("global_keys_chosen"), and the program
// keeps them for later runs. The page names keys by KeyboardEvent.code; the
// program answers each registration and choice with "quillmoor:global-keys" (the
// keys it actually watches) and reports watched keys as "quillmoor:global-key".
// It forgets the registration when the page goes, so each page load registers
// again. In a plain browser there is no program to ask.

import { tellEach } from "../base/listeners";

/** The most keys one registration may name. */
export const MAX_SHELL_KEYS = 4;

/** Key positions the desktop program can watch (and the page lets the user choose). */
export const KEY_POSITIONS: ReadonlySet<string> = new Set([
  ..."ABCDEFGHIJKLMNOPQRSTUVWXYZ".split("").map((letter) => `Key${letter}`),
  ..."0123456789".split("").map((digit) => `Digit${digit}`),
  "Backquote", "Minus", "Equal", "BracketLeft", "BracketRight", "Backslash", "Semicolon", "Quote",
  "Comma", "Period", "Slash", "IntlBackslash", "Space", "Tab", "CapsLock", "Escape", "Backspace", "Enter",
  ...Array.from({ length: 24 }, (_, index) => `F${index + 1}`),
  "PrintScreen", "ScrollLock", "Pause", "Insert", "Delete", "Home", "End", "PageUp", "PageDown",
  "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight",
  "NumLock", ..."0123456789".split("").map((digit) => `Numpad${digit}`),
  "NumpadDecimal", "NumpadEnter", "NumpadAdd", "NumpadSubtract", "NumpadMultiply", "NumpadDivide",
  "ShiftLeft", "ShiftRight", "ControlLeft", "ControlRight", "AltLeft", "AltRight", "MetaLeft", "MetaRight", "ContextMenu",
]);

export type ShellKeyReport =
  /** The answer to a registration: which keys are watched, and whether keys outside the window can be seen at all. */
  | { kind: "state"; available: boolean; keys: string[] }
  /** A watched key changed while another program had the focus. */
  | { kind: "key"; key: string; pressed: boolean };

export interface ShellKeys {
  /** Whether the page runs inside the desktop program. */
  readonly present: boolean;
  /** Replaces the watched set (at most four positions); an empty list stops the reports. */
  register(keys: readonly string[]): void;
  /**
   * The user's chosen keys, complete: sent right after a key was chosen by pressing
   * it (the program takes a new key only then) or when keys were removed.
   */
  choose(keys: readonly string[]): void;
  subscribe(listener: (report: ShellKeyReport) => void): () => void;
}

type ShellWindow = Pick<Window, "addEventListener" | "removeEventListener"> & { ipc?: QuillmoorIpc };

export function createShellKeys(win: ShellWindow | null = typeof window === "undefined" ? null : window): ShellKeys {
  const listeners = new Set<(report: ShellKeyReport) => void>();
  const emit = (report: ShellKeyReport) => {
    tellEach(listeners, (listener) => listener(report));
  };
  const onState = (event: Event) => {
    const detail = (event as CustomEvent<unknown>).detail as { available?: unknown; keys?: unknown } | null;
    if (typeof detail !== "object" || detail === null || typeof detail.available !== "boolean" || !Array.isArray(detail.keys)) return;
    emit({ kind: "state", available: detail.available, keys: detail.keys.filter((key): key is string => typeof key === "string") });
  };
  const onKey = (event: Event) => {
    const detail = (event as CustomEvent<unknown>).detail as { key?: unknown; pressed?: unknown } | null;
    if (typeof detail !== "object" || detail === null || typeof detail.key !== "string" || typeof detail.pressed !== "boolean") return;
    emit({ kind: "key", key: detail.key, pressed: detail.pressed });
  };

  const post = (action: string, keys: readonly string[]) => {
    const valid = keys.filter((key) => KEY_POSITIONS.has(key)).slice(0, MAX_SHELL_KEYS);
    try {
      win?.ipc?.postMessage(JSON.stringify({ action, keys: valid }));
    } catch (error) {
      console.error(`Quillmoor: ${action}`, error);
    }
  };

  return {
    present: typeof win?.ipc?.postMessage === "function",
    register(keys) {
      post("global_keys", keys);
    },
    choose(keys) {
      post("global_keys_chosen", keys);
    },
    subscribe(listener) {
      if (listeners.size === 0) {
        win?.addEventListener("quillmoor:global-keys", onState);
        win?.addEventListener("quillmoor:global-key", onKey);
      }
      listeners.add(listener);
      return () => {
        if (!listeners.delete(listener) || listeners.size > 0) return;
        win?.removeEventListener("quillmoor:global-keys", onState);
        win?.removeEventListener("quillmoor:global-key", onKey);
      };
    },
  };
}
