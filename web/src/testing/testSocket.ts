// A stand-in for the Socket.IO client in unit tests: the test plays the server
// by firing events and answering acknowledgements.

import type { SignalListener, SignalSocket } from "../signalling/signalling";

export interface SentEvent {
  event: string;
  payload: unknown;
  ack: ((...args: unknown[]) => void) | null;
  limitMs: number | null;
}

export class FakeSocket implements SignalSocket {
  id: string | undefined = undefined;
  connected = false;
  sent: SentEvent[] = [];
  private listeners = new Map<string, Set<SignalListener>>();

  on(event: string, listener: SignalListener): this {
    if (!this.listeners.has(event)) this.listeners.set(event, new Set());
    this.listeners.get(event)!.add(listener);
    return this;
  }

  off(event: string, listener: SignalListener): this {
    this.listeners.get(event)?.delete(listener);
    return this;
  }

  emit(event: string, ...args: unknown[]): this {
    this.record(event, args, null);
    return this;
  }

  timeout(limitMs: number) {
    return { emit: (event: string, ...args: unknown[]) => this.record(event, args, limitMs) };
  }

  connect(): this {
    return this;
  }

  disconnect(): this {
    return this;
  }

  /** Plays the server's side of a (re)connection with a new connection id. */
  serverConnect(id: string): void {
    this.id = id;
    this.connected = true;
    this.fire("connect");
  }

  serverDisconnect(): void {
    this.id = undefined;
    this.connected = false;
    this.fire("disconnect", "transport close");
  }

  fire(event: string, ...args: unknown[]): void {
    for (const listener of [...(this.listeners.get(event) ?? [])]) listener(...args);
  }

  sentOf(event: string): SentEvent[] {
    return this.sent.filter((entry) => entry.event === event);
  }

  lastOf(event: string): SentEvent {
    const found = this.sentOf(event).at(-1);
    if (!found) throw new Error(`nothing sent as ${event}`);
    return found;
  }

  private record(event: string, args: unknown[], limitMs: number | null): void {
    const last = args.at(-1);
    const ack = typeof last === "function" ? (last as (...a: unknown[]) => void) : null;
    const payloadArgs = ack ? args.slice(0, -1) : args;
    this.sent.push({ event, payload: payloadArgs[0], ack, limitMs });
  }
}
