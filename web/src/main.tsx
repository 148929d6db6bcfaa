import "./app.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { readServerOrigin } from "./platform/desktopConfig";
import { ErrorBoundary } from "./boot/ErrorBoundary";
import { applySafeMode } from "./boot/safeMode";
import { reportStartupError } from "./boot/startup";

performance.mark?.("qm:bundle");
applySafeMode();

// Inside the desktop program its control bar sits fixed in the bottom-right corner
// of every local page; the room screen leaves room for it.
if (location.protocol === "qmapp:" || location.hostname === "qmapp.localhost") {
  document.documentElement.classList.add("qm-desktop");
}

// A missing or invalid configuration stops the client here, while the bundle
// is evaluated; the boot watchdog shows the message.
readServerOrigin();

const rootElement = document.getElementById("root");
if (!rootElement) throw new Error("Quillmoor: #root is missing");

createRoot(rootElement).render(
  <StrictMode>
    <ErrorBoundary onError={reportStartupError}>
      <App />
    </ErrorBoundary>
  </StrictMode>,
);
