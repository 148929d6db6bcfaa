// The origins the Quillmoor client runs under. The desktop shell serves the
// web client from its private origin (custom scheme "qmapp"); the web client's
// browser tests load it from a loopback http server on any port.
const FIXED = new Set(['qmapp://localhost', 'https://qmapp.localhost']);
const LOOPBACK_HTTP = /^http:\/\/127\.0\.0\.1(?::([0-9]{1,5}))?$/;

export function isAllowedOrigin(origin) {
  if (typeof origin !== 'string') return false;
  if (FIXED.has(origin)) return true;
  const match = LOOPBACK_HTTP.exec(origin);
  if (!match) return false;
  if (match[1] === undefined) return true;
  const port = Number(match[1]);
  return port >= 1 && port <= 65535 && String(port) === match[1];
}

// Requests without an Origin header do not come from a web page (command-line
// tools, test clients); a browser always sends one on cross-origin requests
// and on WebSocket handshakes.
export function isAcceptableRequestOrigin(origin) {
  return origin === undefined || isAllowedOrigin(origin);
}
