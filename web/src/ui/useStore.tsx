import { useSyncExternalStore } from "react";

/** A store of the client's plain modules: a snapshot and change listeners. */
export interface Store<T> {
  getState(): T;
  subscribe(listener: () => void): () => void;
}

/** Renders from a store and follows its changes. */
export function useStore<T>(store: Store<T>): T {
  // The same snapshot serves a render to markup (tests) as well.
  return useSyncExternalStore(store.subscribe, store.getState, store.getState);
}
