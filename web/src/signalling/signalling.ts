// The signalling connection to the user's server: one Socket.IO client for the
// server origin, the device's client token for that server, the acknowledged
// requests with their time limits, and the latency probe.

import { io, type Socket } from "socket.io-client";
import { deviceStorage, readClientToken, writeClientToken, type DeviceStorage } from "../platform/deviceStorage";
import { parseIdentityToken } from "./signallingPayloads";
import { createStore } from "../ui/store";
import type { AcknowledgedEvent, ClientEvents, ListenEvents, RequestPayload, ServerEvents, TimedArgs } from "./events";

// Listeners take what the server sent, unchecked; every handler runs it through a guard.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type SignalListener = (...args: any[]) => void;

/** What the client needs of a Socket.IO client socket, by the event maps; tests pass a fake. */
export interface SignalSocket {
  readonly id: string | undefined;
  readonly connected: boolean;
  on<E extends keyof ListenEvents>(event: E, listener: ListenEvents[E]): unknown;
  off<E extends keyof ListenEvents>(event: E, listener: ListenEvents[E]): unknown;
  emit<E extends keyof ClientEvents>(event: E, ...args: Parameters<ClientEvents[E]>): unknown;
  timeout(ms: number): { emit<E extends keyof ClientEvents>(event: E, ...args: TimedArgs<E>): unknown };
  connect(): unknown;
  disconnect(): unknown;
}

/** Listens to every event of `handlers`; returns the undo. */
export function listen(socket: SignalSocket, handlers: Partial<ListenEvents>): () => void {
  const bound = Object.entries(handlers) as Array<[keyof ListenEvents, SignalListener]>;
  for (const [event, handler] of bound) socket.on(event, handler);
  return () => {
    for (const [event, handler] of bound) socket.off(event, handler);
  };
}

export const MODERATION_PROTOCOL = "device-v1";

/** Time limits of the acknowledged requests, in milliseconds. */
export const ACK_LIMITS = {
  ping: 4_000,
  unlock: 5_000,
  moderationList: 5_000,
  moderationApply: 20_000,
  moderationRemove: 5_000,
  refreshRequest: 12_000,
} as const;

/** The handshake of every connection and reconnection: evaluated anew each time. */
export function handshakeAuth(serverOrigin: string, storage: DeviceStorage = deviceStorage) {
  return { clientToken: readClientToken(serverOrigin, storage), moderationProtocol: MODERATION_PROTOCOL };
}

/**
 * Creates the client for `serverOrigin` without connecting. The token from
 * "session:identity" is stored per server and takes effect at the next
 * connection; a malformed one is dropped and the previous token stays.
 */
export function createSignalSocket(serverOrigin: string, storage: DeviceStorage = deviceStorage): SignalSocket {
  const socket: Socket<ServerEvents, ClientEvents> = io(serverOrigin, {
    path: "/socket.io",
    autoConnect: false,
    auth: (send) => send(handshakeAuth(serverOrigin, storage)),
    reconnection: true,
    reconnectionAttempts: Infinity,
    reconnectionDelay: 1_000,
    reconnectionDelayMax: 5_000,
    randomizationFactor: 0.5,
    timeout: 20_000,
  });
  // The same event maps as SignalSocket, which spells its methods without
  // Socket.IO's reserved-event machinery that the compiler cannot match up.
  const signalSocket = socket as unknown as SignalSocket;
  followIdentity(signalSocket, serverOrigin, storage);
  return signalSocket;
}

export function followIdentity(socket: SignalSocket, serverOrigin: string, storage: DeviceStorage = deviceStorage): void {
  socket.on("session:identity", (payload: unknown) => {
    writeClientToken(serverOrigin, parseIdentityToken(payload), storage);
  });
}

/**
 * Sends an acknowledged request with a time limit; resolves with the answer,
 * or with `undefined` when the limit passed first.
 */
export function request<E extends AcknowledgedEvent>(socket: SignalSocket, event: E, payload: RequestPayload<E>, limitMs: number): Promise<unknown> {
  return new Promise((resolve) => {
    const callback = (error: unknown, answer: unknown) => resolve(error ? undefined : answer);
    // The maps cannot follow which of the two shapes `E` has; the payload's type already did.
    const timed = socket.timeout(limitMs) as { emit(event: E, ...args: unknown[]): unknown };
    if (payload === undefined) timed.emit(event, callback);
    else timed.emit(event, payload, callback);
  });
}

/** Sends an acknowledged request without a time limit. */
export function requestWithoutLimit<E extends "room:create" | "room:delete">(
  socket: SignalSocket,
  event: E,
  payload: RequestPayload<E>,
): Promise<unknown> {
  return new Promise((resolve) => {
    const emit = socket.emit as (event: E, payload: RequestPayload<E>, answer: (answer: unknown) => void) => unknown;
    emit.call(socket, event, payload, (answer: unknown) => resolve(answer));
  });
}

// ---------------------------------------------------------------------------
// Latency probe.

export const PROBE_INTERVAL_MS = 3_000;

export interface LatencyProbe {
  /** The last round trip in whole milliseconds, or null when unknown. */
  getLatency(): number | null;
  subscribe(listener: () => void): () => void;
  /** Probes now, on every "connect" and every 3 s; returns the undo. */
  start(): () => void;
  probe(): void;
}

export function createLatencyProbe(socket: SignalSocket, now: () => number = () => performance.now()): LatencyProbe {
  const latency = createStore<number | null>(null);
  let waiting = false;

  function set(next: number | null): void {
    if (next !== latency.getState()) latency.replace(next);
  }

  function probe(): void {
    if (!socket.connected || waiting) return;
    waiting = true;
    const started = now();
    socket.timeout(ACK_LIMITS.ping).emit("connection:ping", (error: unknown) => {
      waiting = false;
      set(!error && socket.connected ? Math.round(now() - started) : null);
    });
  }

  const onDisconnect = () => set(null);

  return {
    getLatency: latency.getState,
    subscribe: latency.subscribe,
    probe,
    start() {
      socket.on("connect", probe);
      socket.on("disconnect", onDisconnect);
      const timer = setInterval(probe, PROBE_INTERVAL_MS);
      probe();
      return () => {
        clearInterval(timer);
        socket.off("connect", probe);
        socket.off("disconnect", onDisconnect);
      };
    },
  };
}
