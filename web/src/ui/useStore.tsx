import { useRef, useSyncExternalStore } from "react";
import type { Store } from "./store";

export type { Store } from "./store";

/** Renders from a store and follows its changes. */
export function useStore<T>(store: Store<T>): T {
  // The same snapshot serves a render to markup (tests) as well.
  return useSyncExternalStore(store.subscribe, store.getState, store.getState);
}

/** Whether two plain objects hold the same values (each compared with `Object.is`). */
export function shallowEqual<T>(a: T, b: T): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((key) => Object.prototype.hasOwnProperty.call(b, key) && Object.is((a as Record<string, unknown>)[key], (b as Record<string, unknown>)[key]));
}

/**
 * Renders from the part of a store that `select` picks, and renders again only
 * when that part changes (by `equal`, `Object.is` unless told): a change
 * elsewhere in the store costs a call of `select`, not a render.
 */
export function useStoreSelector<T, S>(store: Store<T>, select: (state: T) => S, equal: (a: S, b: S) => boolean = Object.is): S {
  const last = useRef<{ state: T; select: (state: T) => S; selected: S } | null>(null);
  const selection = () => {
    const state = store.getState();
    const previous = last.current;
    if (previous && previous.state === state && previous.select === select) return previous.selected;
    const next = select(state);
    const selected = previous && equal(previous.selected, next) ? previous.selected : next;
    last.current = { state, select, selected };
    return selected;
  };
  return useSyncExternalStore(store.subscribe, selection, selection);
}
