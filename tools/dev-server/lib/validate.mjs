// Small checks used at every boundary: nothing from the network is trusted.

export function isPlainObject(value) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return false;
  const proto = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
}

// Splits Socket.IO handler arguments into the payload and the acknowledgement
// callback. A client may send an event with only a callback, or with extra
// arguments; the first argument that is not a function is the payload.
export function splitArgs(args) {
  let ack = null;
  if (args.length > 0 && typeof args[args.length - 1] === 'function') {
    ack = args[args.length - 1];
    args = args.slice(0, -1);
  }
  return { payload: args.length > 0 ? args[0] : undefined, ack };
}

// A trimmed string whose length (in code points) is within [min, max], or null.
export function boundedText(value, min, max) {
  if (typeof value !== 'string') return null;
  const trimmed = value.trim();
  const length = [...trimmed].length;
  if (length < min || length > max) return null;
  return trimmed;
}

export function isShortId(value, max = 64) {
  return typeof value === 'string' && value.length > 0 && value.length <= max && /^[A-Za-z0-9_-]+$/.test(value);
}
