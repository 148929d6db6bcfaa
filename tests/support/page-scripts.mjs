// Scripts that run in a page before its own, shared by the web client's browser
// tests and the end-to-end tests: hand one to Playwright's `addInitScript`, or
// turn it into source for a raw DevTools session with `inPage` (media-probes.mjs).

/** Keeps every peer connection the document makes in `window.__connections`. */
export function recordConnections() {
  const connections = [];
  const Original = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Original {
    constructor(...args) {
      super(...args);
      connections.push(this);
    }
  };
  Object.defineProperty(window, '__connections', { value: connections });
}
