// Theme state of the device: the stored theme when it is in the list, else
// "green". Every change sets data-theme on the document, the browser's theme
// colour (the theme's --bg) and the stored value; a change made in another
// document of the origin is taken over through the storage event.

import { deviceStorage, isDeviceStorageEvent, STORAGE_KEYS, type DeviceStorage } from "../platform/deviceStorage";
import { DEFAULT_THEME, isThemeId, readTheme, toThemeId, type ThemeId } from "./themeList";
import { createStore } from "../ui/store";

export interface ThemeStore {
  getTheme(): ThemeId;
  setTheme(theme: ThemeId): void;
  subscribe(listener: () => void): () => void;
  /** Applies the current theme and follows other documents; returns the undo. */
  connect(): () => void;
}

export function createThemeStore(win: Window = window, storage: DeviceStorage = deviceStorage): ThemeStore {
  const theme = createStore<ThemeId>(readTheme(storage));

  function apply(shown: ThemeId = theme.getState()): void {
    const root = win.document.documentElement;
    root.setAttribute("data-theme", shown);
    const background = win.getComputedStyle(root).getPropertyValue("--bg").trim();
    const meta = win.document.querySelector('meta[name="theme-color"]');
    if (meta && background) meta.setAttribute("content", background);
    storage.setItem(STORAGE_KEYS.theme, shown);
  }

  function change(next: ThemeId): void {
    if (next === theme.getState()) return;
    // The page wears the theme before anyone hears of it.
    apply(next);
    theme.replace(next);
  }

  function onStorage(event: StorageEvent): void {
    if (event.key !== null && event.key !== STORAGE_KEYS.theme) return;
    if (!isDeviceStorageEvent(event)) return;
    // A cleared storage has no key and gives the default.
    change(event.key === null ? DEFAULT_THEME : toThemeId(event.newValue));
  }

  return {
    getTheme: theme.getState,
    setTheme(next) {
      if (isThemeId(next)) change(next);
    },
    subscribe: theme.subscribe,
    connect() {
      apply();
      win.addEventListener("storage", onStorage);
      return () => win.removeEventListener("storage", onStorage);
    },
  };
}

export const themeStore: ThemeStore = createThemeStore();
