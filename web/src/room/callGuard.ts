// The desktop program's shortcuts that would end a call (Ctrl+L opens the server
// settings, F5 reloads) ask first while the page is in a call. The page tells the
// program when it is in a call ("call_state"); the program then sends
// "quillmoor:leave-call" with what would follow, and the page asks the user. The
// answer to the program is a fresh "call_state": leaving (the page goes on to the
// settings page or reloads) or staying. A page that never answers is passed over
// by the program at the next press. In a plain browser nothing of this runs.

import { createStore, type Store } from "../ui/store";

export type LeaveThen = "settings" | "reload";

export interface CallGuardState {
  /** The question on screen: what follows the leave, or null. */
  asking: LeaveThen | null;
}

/** What the guard needs of the room session. */
export interface CallGuardSessionPart {
  getState(): { joined: boolean };
  subscribe(listener: () => void): () => void;
  leave(): void;
}

type GuardWindow = Pick<Window, "addEventListener" | "removeEventListener"> & {
  ipc?: QuillmoorIpc;
  location: Pick<Location, "reload">;
};

export const CALL_GUARD_TEXTS = {
  settings: "Ты в разговоре. Выйти из комнаты и открыть настройки сервера?",
  reload: "Ты в разговоре. Выйти из комнаты и перезагрузить страницу?",
  leave: "Выйти",
  stay: "Остаться в комнате",
} as const;

export interface CallGuard extends Store<CallGuardState> {
  start(): () => void;
  /** The user's answer to the question on screen. */
  answer(leave: boolean): void;
}

export function createCallGuard(session: CallGuardSessionPart, win: GuardWindow | null = typeof window === "undefined" ? null : window): CallGuard {
  const store = createStore<CallGuardState>({ asking: null });
  const present = typeof win?.ipc?.postMessage === "function";
  // The program starts every page out of a call.
  let told = false;

  function post(message: object): void {
    try {
      win?.ipc?.postMessage(JSON.stringify(message));
    } catch (error) {
      console.error("Quillmoor: call_state", error);
    }
  }

  function tell(inCall: boolean, again = false): void {
    if (!present || (told === inCall && !again)) return;
    told = inCall;
    post({ action: "call_state", in_call: inCall });
  }

  const onLeaveRequest = (event: Event) => {
    const then = (event as CustomEvent<{ then?: unknown } | null>).detail?.then;
    if (then !== "settings" && then !== "reload") return;
    if (!session.getState().joined) {
      // Out of the call already: nothing to ask.
      tell(false, true);
      follow(then);
      return;
    }
    store.set({ asking: then });
    // The question is on screen: the program waits for the answer.
    tell(true, true);
  };

  function follow(then: LeaveThen): void {
    if (then === "settings") post({ action: "settings" });
    else win?.location.reload();
  }

  return {
    getState: store.getState,
    subscribe: store.subscribe,
    start() {
      if (!present) return () => undefined;
      win?.addEventListener("quillmoor:leave-call", onLeaveRequest);
      const onSession = () => {
        const joined = session.getState().joined;
        if (!joined && store.getState().asking) store.set({ asking: null });
        tell(joined);
      };
      const stop = session.subscribe(onSession);
      onSession();
      return () => {
        win?.removeEventListener("quillmoor:leave-call", onLeaveRequest);
        stop();
      };
    },
    answer(leave) {
      const then = store.getState().asking;
      if (!then) return;
      store.set({ asking: null });
      if (!leave) {
        tell(true, true);
        return;
      }
      session.leave();
      tell(false);
      follow(then);
    },
  };
}
