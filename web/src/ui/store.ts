// The state holder of the client's plain modules: one snapshot, replaced and
// never changed in place, and the listeners that follow it. Components read it
// through `useStore` and `useStoreSelector`.

import { tellEach } from "../base/listeners";

/** A store of the client's plain modules: a snapshot and change listeners. */
export interface Store<T> {
  getState(): T;
  subscribe(listener: () => void): () => void;
}

export interface StateStore<T> extends Store<T> {
  /** A new snapshot; every listener hears of it. */
  replace(next: T): void;
  /** A new snapshot of the old one with `patch` over it; every listener hears of it. */
  set(patch: Partial<T>): void;
}

export function createStore<T>(initial: T): StateStore<T> {
  let state = initial;
  const listeners = new Set<() => void>();

  function replace(next: T): void {
    state = next;
    tellEach(listeners, (listener) => listener());
  }

  return {
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    replace,
    set: (patch) => replace({ ...state, ...patch }),
  };
}
