import { useEffect } from "react";
import { StartScreen } from "./StartScreen";
import { announceReady } from "./startup";

/** The root component: tells the watchdog and the desktop shell after the first commit. */
export function App({ serverOrigin }: { serverOrigin: string }) {
  useEffect(() => {
    announceReady();
  }, []);
  return <StartScreen serverOrigin={serverOrigin} />;
}
