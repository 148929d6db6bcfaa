// Safe mode: "?safe=1" (or the old misspelling "?save=1") resets the media
// quality to safe values before the first render. It is one-shot: both
// parameters leave the address as soon as the values are written, so a later
// reload starts normally. Name, client token, theme and the rest stay.

import { deviceStorage, writeSafeModeDefaults, type DeviceStorage } from "../platform/deviceStorage";

interface SafeModeWindow {
  location: { href: string };
  history: Pick<History, "replaceState" | "state">;
}

/** Returns whether safe mode was requested and applied. */
export function applySafeMode(win: SafeModeWindow = window, storage: DeviceStorage = deviceStorage): boolean {
  let url: URL;
  try {
    url = new URL(win.location.href);
  } catch {
    return false;
  }
  const params = url.searchParams;
  if (params.get("safe") !== "1" && params.get("save") !== "1") return false;

  writeSafeModeDefaults(storage);
  params.delete("safe");
  params.delete("save");
  try {
    win.history.replaceState(win.history.state, "", url.pathname + url.search + url.hash);
  } catch {
    // The address keeps its parameters; the defaults are written all the same.
  }
  return true;
}
