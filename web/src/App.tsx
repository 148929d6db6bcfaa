import { useEffect } from "react";
import { roomClient } from "./app/roomClient";
import { RoomScreen } from "./room/RoomScreen";
import { announceReady } from "./boot/startup";

/** The root component: tells the watchdog and the desktop shell after the first commit. */
export function App() {
  useEffect(() => {
    announceReady();
  }, []);
  return <RoomScreen client={roomClient} />;
}
