// The feedback form's sending: anonymous (no cookies, no referrer), with a
// submission id that a retry of the same text reuses so the server can spot
// duplicates.

import { createStore } from "../ui/store";

export const FEEDBACK_LIMIT = 2_000;
export const FEEDBACK_TIMEOUT_MS = 15_000;
export const FEEDBACK_TEXTS = {
  failed: "Не удалось отправить идею.",
  noAnswer: "Нет ответа от сервера. Текст сохранён в форме — попробуйте ещё раз.",
} as const;

export interface FeedbackState {
  text: string;
  sending: boolean;
  error: string;
  sent: boolean;
}

export interface FeedbackForm {
  getState(): FeedbackState;
  subscribe(listener: () => void): () => void;
  setText(text: string): void;
  submit(): Promise<void>;
  /** Back from the success view to an empty form. */
  reset(): void;
}

class ServerRefusal extends Error {}

export function createFeedbackForm(
  serverOrigin: () => string,
  fetchImpl: typeof fetch = (...args) => fetch(...args),
  newId: () => string = () => crypto.randomUUID(),
): FeedbackForm {
  const store = createStore<FeedbackState>({ text: "", sending: false, error: "", sent: false });
  let inFlight = false;
  let pending: { text: string; id: string } | null = null;

  const { set, getState: state } = store;

  return {
    getState: store.getState,
    subscribe: store.subscribe,
    setText(text) {
      set({ text: text.slice(0, FEEDBACK_LIMIT), error: "" });
    },
    reset() {
      set({ sent: false, error: "" });
    },
    async submit() {
      const text = state().text.trim();
      if (inFlight || text === "" || state().text.length > FEEDBACK_LIMIT) return;
      if (!pending || pending.text !== text) pending = { text, id: newId() };
      const submission = pending;
      inFlight = true;
      set({ sending: true, error: "" });
      try {
        const response = await fetchImpl(`${serverOrigin()}/api/feedback`, {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ text: submission.text, submissionId: submission.id }),
          credentials: "omit",
          referrerPolicy: "no-referrer",
          signal: AbortSignal.timeout(FEEDBACK_TIMEOUT_MS),
        });
        const body: unknown = await response.json();
        const record = typeof body === "object" && body !== null ? (body as Record<string, unknown>) : {};
        if (!response.ok || record["ok"] !== true) {
          throw new ServerRefusal(typeof record["error"] === "string" ? record["error"] : FEEDBACK_TEXTS.failed);
        }
        pending = null;
        set({ text: "", sent: true });
      } catch (error) {
        set({ error: error instanceof ServerRefusal ? error.message : FEEDBACK_TEXTS.noAnswer });
      } finally {
        inFlight = false;
        set({ sending: false });
      }
    },
  };
}
