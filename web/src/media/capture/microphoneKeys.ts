// The microphone's keys while in a room: push-to-talk ("Рация": the microphone
// sends only while its key is held, plus a short tail so word ends are not cut)
// and a shortcut that mutes and unmutes like the microphone button. Keys come
// from the page's own key events and, in the desktop program, from its reports
// of keys pressed while another program has the focus. Both sources may tell of
// the same press around a focus change, so each key has one held state: a press
// of a held key and a release of a free one change nothing.

import { tellEach } from "../../base/listeners";
import {
  deviceStorage,
  isMicrophoneKey,
  readMicrophoneKeys,
  writeMicrophoneKeys,
  type DeviceStorage,
  type MicrophoneKeySettings,
  type MicrophoneMode,
} from "../../platform/deviceStorage";
import type { ShellKeyReport, ShellKeys } from "../../platform/shellKeys";

/** How long the microphone keeps sending after the push-to-talk key is released. */
export const RELEASE_TAIL_MS = 200;

/** Choosing a key ends by itself after this long without a key. */
export const CHOOSING_TIMEOUT_MS = 10_000;

/** The attribute that marks a key chooser's own button: a click there is no click elsewhere. */
export const KEY_CHOOSER_ATTRIBUTE = "data-key-chooser";

export type KeyAction = "push-to-talk" | "mute-toggle";

export interface MicrophoneKeysState extends MicrophoneKeySettings {
  /** The action whose key the next key press chooses. */
  choosing: KeyAction | null;
  /** «Рация» was chosen without a key: the key is being asked for, and the mode follows it. */
  choosingForMode: boolean;
  /** The last key pressed while choosing belongs to the other action. */
  taken: boolean;
  /**
   * Keys outside the window: "browser" without the desktop program, "unknown"
   * until the program has answered a registration, then what it answered.
   */
  outside: "browser" | "unknown" | "available" | "unavailable";
  /** Push-to-talk is sending now. */
  transmitting: boolean;
  /**
   * The desktop program sees keys outside the window but watches one of this
   * stay's keys only inside it: the key was never chosen by a press in the window
   * (kept from an older version, say), so choosing it again is what helps.
   */
  chooseAgain: boolean;
}

/** What the keys need of the room session. */
export interface MicrophoneKeysSessionPart {
  getState(): { joined: boolean; microphoneMuted: boolean; microphoneBusy: boolean };
  subscribe(listener: () => void): () => void;
  setMicrophoneGate(open: boolean): void;
  toggleMicrophone(): Promise<void>;
}

type KeyListener = (event: KeyboardEvent) => void;
type KeyWindow = {
  addEventListener(type: string, listener: KeyListener | (() => void), capture?: boolean): void;
  removeEventListener(type: string, listener: KeyListener | (() => void), capture?: boolean): void;
};

export interface MicrophoneKeysOptions {
  session: MicrophoneKeysSessionPart;
  shell: ShellKeys;
  storage?: DeviceStorage;
  win?: KeyWindow | null;
  doc?: Pick<Document, "hasFocus" | "activeElement"> | null;
}

const NON_TEXT_INPUTS = new Set(["button", "checkbox", "color", "file", "hidden", "image", "radio", "range", "reset", "submit"]);

/** Whether keys pressed in `element` type text (or pick an option) instead of being shortcuts. */
export function isTextField(element: unknown): boolean {
  if (typeof element !== "object" || element === null) return false;
  const { tagName, type, isContentEditable } = element as { tagName?: unknown; type?: unknown; isContentEditable?: unknown };
  if (isContentEditable === true) return true;
  const tag = typeof tagName === "string" ? tagName.toUpperCase() : "";
  if (tag === "TEXTAREA" || tag === "SELECT") return true;
  return tag === "INPUT" && !NON_TEXT_INPUTS.has(String(type ?? "text").toLowerCase());
}

export function createMicrophoneKeys(options: MicrophoneKeysOptions) {
  const { session, shell } = options;
  const storage = options.storage ?? deviceStorage;
  const win = options.win === undefined ? (typeof window === "undefined" ? null : (window as unknown as KeyWindow)) : options.win;
  const doc = options.doc === undefined ? (typeof document === "undefined" ? null : document) : options.doc;

  let state: MicrophoneKeysState = {
    ...readMicrophoneKeys(storage),
    choosing: null,
    choosingForMode: false,
    taken: false,
    outside: shell.present ? "unknown" : "browser",
    transmitting: false,
    chooseAgain: false,
  };
  const listeners = new Set<() => void>();

  // Keys held now, by either source.
  const held = new Set<string>();
  // Push-to-talk's key is held, or its release tail runs.
  let open = false;
  let tail: ReturnType<typeof setTimeout> | null = null;
  let joined = false;
  // Choosing the push-to-talk key on the way to that mode.
  let modeAfterChoice: MicrophoneMode | null = null;
  // The release of the key just chosen, which must not act on the page.
  let swallowKeyUp: string | null = null;
  let registered: readonly string[] = [];
  let watched: { available: boolean; keys: readonly string[] } | null = null;
  let choosingTimer: ReturnType<typeof setTimeout> | null = null;

  function set(patch: Partial<MicrophoneKeysState>): void {
    state = { ...state, ...patch };
    tellEach(listeners, (listener) => listener());
  }

  /** Sends the gate to the session and shows whether push-to-talk is on the air. */
  function sync(patch: Partial<MicrophoneKeysState> = {}): void {
    const next = { ...state, ...patch };
    const pushToTalk = next.mode === "push-to-talk";
    session.setMicrophoneGate(!pushToTalk || open);
    const { microphoneMuted, microphoneBusy } = session.getState();
    const transmitting = pushToTalk && open && joined && !microphoneMuted && !microphoneBusy;
    if (transmitting !== state.transmitting || Object.keys(patch).length > 0) set({ ...patch, transmitting });
  }

  function stopTail(): void {
    if (tail !== null) clearTimeout(tail);
    tail = null;
  }

  /** Forgets every held key and closes push-to-talk at once. */
  function reset(patch: Partial<MicrophoneKeysState> = {}): void {
    held.clear();
    stopTail();
    open = false;
    sync(patch);
  }

  function isPushToTalkKey(code: string): boolean {
    return state.mode === "push-to-talk" && code === state.pushToTalkKey;
  }

  function isOurs(code: string): boolean {
    return isPushToTalkKey(code) || (state.muteToggleKey !== "" && code === state.muteToggleKey);
  }

  function press(code: string): void {
    if (!joined || !isOurs(code) || held.has(code)) return;
    held.add(code);
    if (isPushToTalkKey(code)) {
      stopTail();
      open = true;
      sync();
    } else {
      void session.toggleMicrophone();
    }
  }

  function release(code: string): void {
    if (!held.delete(code) || !isPushToTalkKey(code)) return;
    stopTail();
    tail = setTimeout(() => {
      tail = null;
      open = false;
      sync();
    }, RELEASE_TAIL_MS);
  }

  // -------------------------------------------------------------------------
  // Registration with the desktop program: the keys of this stay, nothing outside a room.

  function register(): void {
    if (!shell.present) return;
    const wanted = joined ? [state.mode === "push-to-talk" ? state.pushToTalkKey : "", state.muteToggleKey].filter((key) => key !== "") : [];
    if (wanted.length === registered.length && wanted.every((key, index) => key === registered[index])) return;
    registered = wanted;
    shell.register(wanted);
  }

  function onShell(report: ShellKeyReport): void {
    if (report.kind === "state") {
      watched = { available: report.available, keys: report.keys };
      const chooseAgain = report.available && registered.some((key) => !report.keys.includes(key));
      set({ outside: report.available ? "available" : "unavailable", chooseAgain });
      return;
    }
    if (state.choosing) return;
    if (!report.pressed) return release(report.key);
    // With the page in focus its own events tell; a report then comes from the
    // moment of a focus change and must not type into a text field either.
    if (doc?.hasFocus() && isTextField(doc.activeElement)) return;
    press(report.key);
  }

  // -------------------------------------------------------------------------
  // The page's own key events.

  const onKeyDown: KeyListener = (event) => {
    if (state.choosing && (event.isComposing || isTextField(event.target))) {
      // Typed into a text field: the key is the field's, and choosing is over.
      cancelChoosing();
      return;
    }
    if (state.choosing) {
      event.preventDefault();
      event.stopPropagation();
      if (!event.repeat) chooseKey(event.code);
      return;
    }
    if (!joined || !isOurs(event.code)) return;
    if (event.isComposing || isTextField(event.target)) return;
    // Space or Enter on a focused button would press it as well.
    event.preventDefault();
    press(event.code);
  };

  const onKeyUp: KeyListener = (event) => {
    const chosen = event.code === swallowKeyUp;
    if (chosen) swallowKeyUp = null;
    if (!chosen && !held.has(event.code)) return;
    event.preventDefault();
    release(event.code);
  };

  // A key released in another program is reported only when the desktop
  // program watches it; any other held key counts as released when the window
  // loses the focus. When the focus comes back every held key counts as
  // released: a key still held presses again with its repeats, and a release
  // that neither source told (it fell into the moment of a focus change) ends
  // there.
  const onBlur = () => {
    swallowKeyUp = null;
    for (const code of [...held]) {
      if (!(watched?.available && watched.keys.includes(code))) release(code);
    }
  };
  const onFocus = () => {
    for (const code of [...held]) release(code);
  };

  // Choosing ends when the focus moves into a text field and on a click anywhere
  // but a key chooser's own button (which starts or ends choosing itself).
  const onFocusIn = (event: Event) => {
    if (state.choosing && isTextField(event.target)) cancelChoosing();
  };
  const onPointerDown = (event: Event) => {
    if (!state.choosing) return;
    const target = event.target as { closest?: (selector: string) => unknown } | null;
    if (typeof target?.closest === "function" && target.closest(`[${KEY_CHOOSER_ATTRIBUTE}]`)) return;
    cancelChoosing();
  };

  // -------------------------------------------------------------------------
  // Settings.

  function apply(settings: Partial<MicrophoneKeySettings>, patch: Partial<MicrophoneKeysState> = {}): void {
    const next = { mode: state.mode, pushToTalkKey: state.pushToTalkKey, muteToggleKey: state.muteToggleKey, ...settings };
    writeMicrophoneKeys(next, storage);
    reset({ ...next, ...patch });
    register();
  }

  /** Tells the desktop program the chosen keys, complete. */
  function tellChosen(): void {
    if (shell.present) shell.choose([state.pushToTalkKey, state.muteToggleKey].filter((key) => key !== ""));
  }

  function chooseKey(code: string): void {
    const action = state.choosing;
    if (!action) return;
    if (code === "Escape") return cancelChoosing();
    if (!isMicrophoneKey(code)) return;
    const other = action === "push-to-talk" ? state.muteToggleKey : state.pushToTalkKey;
    if (code === other) return set({ taken: true });
    swallowKeyUp = code;
    const mode = modeAfterChoice ?? state.mode;
    modeAfterChoice = null;
    stopChoosingTimer();
    const done = { choosing: null, choosingForMode: false, taken: false };
    // Told first: the program takes a new key only right after its press, and the
    // registration that follows may name it.
    const next = action === "push-to-talk" ? { pushToTalkKey: code, mode } : { muteToggleKey: code };
    state = { ...state, ...next };
    tellChosen();
    apply(next, done);
  }

  function stopChoosingTimer(): void {
    if (choosingTimer !== null) clearTimeout(choosingTimer);
    choosingTimer = null;
  }

  function startChoosingAs(action: KeyAction, forMode = false): void {
    stopChoosingTimer();
    choosingTimer = setTimeout(() => {
      choosingTimer = null;
      cancelChoosing();
    }, CHOOSING_TIMEOUT_MS);
    set({ choosing: action, choosingForMode: forMode, taken: false });
  }

  /** Ends choosing and leaves the previous setting. */
  function cancelChoosing(): void {
    modeAfterChoice = null;
    stopChoosingTimer();
    if (state.choosing) set({ choosing: null, choosingForMode: false, taken: false });
  }

  return {
    getState: () => state,
    subscribe(listener: () => void) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    /** Listens to keys and to the session; returns the undo. */
    start(): () => void {
      win?.addEventListener("keydown", onKeyDown, true);
      win?.addEventListener("keyup", onKeyUp, true);
      win?.addEventListener("blur", onBlur);
      win?.addEventListener("focus", onFocus);
      win?.addEventListener("focusin", onFocusIn, true);
      win?.addEventListener("pointerdown", onPointerDown, true);
      const stopShell = shell.subscribe(onShell);
      const onSession = () => {
        const now = session.getState().joined;
        if (now !== joined) {
          joined = now;
          // Leaving the room ends push-to-talk and any choosing.
          if (!joined) modeAfterChoice = null;
          reset(joined ? {} : { choosing: null, choosingForMode: false, taken: false });
          register();
        } else {
          sync();
        }
      };
      const stopSession = session.subscribe(onSession);
      joined = session.getState().joined;
      sync();
      register();
      return () => {
        win?.removeEventListener("keydown", onKeyDown, true);
        win?.removeEventListener("keyup", onKeyUp, true);
        win?.removeEventListener("blur", onBlur);
        win?.removeEventListener("focus", onFocus);
        win?.removeEventListener("focusin", onFocusIn, true);
        win?.removeEventListener("pointerdown", onPointerDown, true);
        cancelChoosing();
        stopShell();
        stopSession();
        joined = false;
        reset();
        register();
      };
    },
    /** "Голосом" or "Рация"; the latter asks for its key first when none is chosen. */
    setMode(mode: MicrophoneMode): void {
      if (mode === state.mode) {
        // «Голосом» while «Рация» waits for its key: the wait ends, voice stays.
        if (state.choosingForMode) cancelChoosing();
        return;
      }
      if (mode === "push-to-talk" && state.pushToTalkKey === "") {
        startChoosingAs("push-to-talk", true);
        modeAfterChoice = mode;
        return;
      }
      cancelChoosing();
      apply({ mode });
    },
    /** The next key pressed becomes the action's key; Escape cancels. */
    startChoosing(action: KeyAction): void {
      modeAfterChoice = null;
      startChoosingAs(action);
    },
    cancelChoosing,
    /** Removes the action's key; without its key push-to-talk falls back to voice. */
    clearKey(action: KeyAction): void {
      cancelChoosing();
      if (action === "push-to-talk") apply({ pushToTalkKey: "", mode: "voice" });
      else apply({ muteToggleKey: "" });
      tellChosen();
    },
  };
}

export type MicrophoneKeys = ReturnType<typeof createMicrophoneKeys>;
