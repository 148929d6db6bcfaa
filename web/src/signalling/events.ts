// The Socket.IO events between the client and its server, by name, as
// socket.io-client's typed event maps: a misspelt event is a compile error.
// What the server sends stays `unknown` here; every handler runs it through a
// guard of `signallingPayloads.ts` before acting on it.

/** An acknowledgement: the server's answer, unchecked. */
export type Answer = (answer: unknown) => void;

type Inbound = (payload: unknown) => void;

/** Server → client. */
export interface ServerEvents {
  "session:identity": Inbound;
  "room:list": Inbound;
  "room:removed": Inbound;
  "peer:joined": Inbound;
  "peer:left": Inbound;
  "peer:state": Inbound;
  "chat:message": Inbound;
  /** The second argument is the server's acknowledgement, checked before it is called. */
  "media:refresh": (payload: unknown, answer: unknown) => void;
  "webrtc:offer": Inbound;
  "webrtc:answer": Inbound;
  "webrtc:candidate": Inbound;
}

/** The connection's own events, which Socket.IO reserves. */
export interface ConnectionEvents {
  connect: () => void;
  disconnect: (reason: unknown) => void;
  /** A connection attempt failed; Socket.IO tries again by itself. */
  connect_error: (error: unknown) => void;
}

export type ListenEvents = ServerEvents & ConnectionEvents;

export interface PeerStatePatch {
  muted?: boolean;
  camera?: boolean;
  sharing?: boolean;
  screenAudio?: boolean;
}

/** An offer or an answer of the mesh, with the sender's Media map. */
export interface DescriptionMessage {
  to: string;
  description: RTCSessionDescriptionInit;
  media: Record<string, string>;
}

/** Client → server; the last parameter of an acknowledged event is its acknowledgement. */
export interface ClientEvents {
  "room:join": (
    payload: { name: string; roomId: string; muted: boolean; mediaProtocol: "sfu-v1"; screenAudioSupported: true },
    answer: Answer,
  ) => void;
  "room:leave": () => void;
  "room:create": (payload: { name: string; topic: string }, answer: Answer) => void;
  "room:delete": (payload: { roomId: string }, answer: Answer) => void;
  "peer:state": (payload: PeerStatePatch) => void;
  "chat:send": (payload: { text: string }) => void;
  "connection:ping": (answer: Answer) => void;
  "media:refresh-request": (payload: { to: string; kind: "camera" | "screen" }, answer: Answer) => void;
  "webrtc:offer": (payload: DescriptionMessage) => void;
  "webrtc:answer": (payload: DescriptionMessage) => void;
  "webrtc:candidate": (payload: { to: string; candidate: RTCIceCandidateInit }) => void;
  "admin:unlock": (payload: { password: string }, answer: Answer) => void;
  "admin:moderation:list": (answer: Answer) => void;
  "admin:moderation:apply": (
    payload: { targetId: string; durationMinutes: number; blockIp: boolean; reason: string },
    answer: Answer,
  ) => void;
  "admin:moderation:remove": (payload: { id: string }, answer: Answer) => void;
}

/** The events that the server acknowledges. */
export type AcknowledgedEvent = {
  [E in keyof ClientEvents]: Parameters<ClientEvents[E]> extends [...unknown[], Answer] ? E : never;
}[keyof ClientEvents];

/** What an acknowledged event sends before its acknowledgement: its payload, or nothing. */
export type RequestPayload<E extends AcknowledgedEvent> = Parameters<ClientEvents[E]> extends [infer P, Answer] ? P : undefined;

/** The arguments of an event sent with a time limit: its acknowledgement receives the time-out error first. */
export type TimedArgs<E extends keyof ClientEvents> = Parameters<ClientEvents[E]> extends [...infer Head, Answer]
  ? [...Head, (error: unknown, answer: unknown) => void]
  : Parameters<ClientEvents[E]>;
