import { useLayoutEffect } from "react";
import { roomClient } from "./app/roomClient";
import { RoomScreen } from "./room/RoomScreen";
import { announceReady } from "./boot/startup";

/**
 * The root component: tells the watchdog and the desktop shell after the first
 * commit. A layout effect, so the boot screen is gone in the very first paint and
 * the room client's start (the screen's passive effects) comes after the signal.
 */
export function App() {
  useLayoutEffect(() => {
    announceReady();
  }, []);
  return <RoomScreen client={roomClient} />;
}
