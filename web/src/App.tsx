import { useEffect } from "react";
import { RoomScreen } from "./RoomScreen";
import { announceReady } from "./startup";

/** The root component: tells the watchdog and the desktop shell after the first commit. */
export function App() {
  useEffect(() => {
    announceReady();
  }, []);
  return <RoomScreen />;
}
