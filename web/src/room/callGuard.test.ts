// The desktop program's shortcuts that would end a call: the page tells the program
// when it is in a call, asks the user when the program asks, and answers.
import { describe, expect, test } from "vitest";
import { createCallGuard } from "./callGuard";

function setUp(joined = true) {
  const sent: unknown[] = [];
  const listeners = new Map<string, (event: Event) => void>();
  let reloads = 0;
  const win = {
    ipc: { postMessage: (text: string) => void sent.push(JSON.parse(text)) },
    addEventListener: (type: string, listener: (event: Event) => void) => void listeners.set(type, listener),
    removeEventListener: (type: string) => void listeners.delete(type),
    location: { reload: () => void (reloads += 1) },
  };
  const sessionListeners = new Set<() => void>();
  const session = {
    joined,
    left: 0,
    getState: () => ({ joined: session.joined }),
    subscribe: (listener: () => void) => (sessionListeners.add(listener), () => void sessionListeners.delete(listener)),
    leave() {
      session.left += 1;
      session.joined = false;
      for (const listener of sessionListeners) listener();
    },
    change(next: boolean) {
      session.joined = next;
      for (const listener of sessionListeners) listener();
    },
  };
  const guard = createCallGuard(session, win as never);
  const stop = guard.start();
  const ask = (then: string) => listeners.get("quillmoor:leave-call")?.(new CustomEvent("quillmoor:leave-call", { detail: { then } }));
  return { sent, session, guard, stop, ask, reloads: () => reloads, listening: () => listeners.size };
}

describe("call guard", () => {
  test("tells the program of the call, once per change", () => {
    const { sent, session, stop, listening } = setUp(false);
    session.change(true);
    session.change(true);
    session.change(false);
    // The program starts out of a call: nothing to tell until the first join.
    expect(sent).toEqual([
      { action: "call_state", in_call: true },
      { action: "call_state", in_call: false },
    ]);
    stop();
    expect(listening()).toBe(0);
  });

  test.each([
    ["settings", { action: "settings" }, 0],
    ["reload", null, 1],
  ] as const)("asked before %s: staying keeps the call, leaving leaves and goes on", (then, next, reloads) => {
    const setup = setUp();
    setup.sent.length = 0;
    setup.ask(then);
    expect(setup.guard.getState().asking).toBe(then);
    // Shown: the program hears an answer and waits for the user.
    expect(setup.sent).toEqual([{ action: "call_state", in_call: true }]);
    setup.guard.answer(false);
    expect(setup.guard.getState().asking).toBeNull();
    expect(setup.session.left).toBe(0);
    expect(setup.sent.at(-1)).toEqual({ action: "call_state", in_call: true });

    setup.ask(then);
    setup.sent.length = 0;
    setup.guard.answer(true);
    expect(setup.session.left).toBe(1);
    expect(setup.sent).toEqual([{ action: "call_state", in_call: false }, ...(next ? [next] : [])]);
    expect(setup.reloads()).toBe(reloads);
  });

  test("out of a call, or for an unknown request, nothing is asked", () => {
    const setup = setUp(false);
    setup.ask("reboot");
    expect(setup.guard.getState().asking).toBeNull();
    setup.ask("settings");
    expect(setup.guard.getState().asking).toBeNull();
    expect(setup.sent.at(-1)).toEqual({ action: "settings" });
  });
});
