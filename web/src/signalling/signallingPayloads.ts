// Records carried by the signalling events, and the guards that every payload
// from the server passes before the client acts on it. A payload that does not
// fit is dropped as a whole; list items that do not fit are left out.

export interface Room {
  id: string;
  name: string;
  topic: string;
  count: number;
}

export interface Participant {
  id: string;
  name: string;
  muted: boolean;
  camera: boolean;
  sharing: boolean;
  screenAudio: boolean;
  screenAudioSupported: boolean;
}

export interface ChatMessage {
  id: string;
  name: string;
  time: string | number;
  text: string;
}

export interface MediaGrant {
  url: string;
  token: string;
  iceServers?: RTCIceServer[];
}

export interface JoinAck {
  ok: boolean;
  error: string;
  self: Participant | null;
  peers: Participant[];
  /** The grant; "invalid" when one is present but unusable; null when there is none. */
  media: MediaGrant | "invalid" | null;
}

export interface RoomsAck {
  ok: boolean;
  error: string;
  rooms: Room[] | null;
}

export interface StatusAck {
  ok: boolean;
  error: string;
  warning: string;
}

export interface ModerationMember {
  id: string;
  name: string;
  room: string;
  protected: boolean;
  supportsDeviceBan: boolean;
}

export interface ModerationBan {
  id: string;
  name: string;
  until: string | number;
  includesIp: boolean;
  reason: string;
}

export interface ModerationListAck {
  ok: boolean;
  error: string;
  members: ModerationMember[];
  bans: ModerationBan[];
}

export interface RemovedNotice {
  until: string | number | null;
  reason: string;
}

export function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function isTimeValue(value: unknown): value is string | number {
  if (typeof value !== "string" && typeof value !== "number") return false;
  return Number.isFinite(new Date(value).getTime());
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

function listOf<T>(value: unknown, parse: (item: unknown) => T | null): T[] {
  if (!Array.isArray(value)) return [];
  const items: T[] = [];
  for (const item of value) {
    const parsed = parse(item);
    if (parsed !== null) items.push(parsed);
  }
  return items;
}

export function parseRoom(value: unknown): Room | null {
  if (!isRecord(value)) return null;
  const { id, name, topic, count } = value;
  if (typeof id !== "string" || id === "" || typeof name !== "string") return null;
  const people = typeof count === "number" && Number.isFinite(count) && count >= 0 ? Math.floor(count) : 0;
  return { id, name, topic: text(topic), count: people };
}

/** A room list, or null when the payload is not a list at all. */
export function parseRoomList(value: unknown): Room[] | null {
  return Array.isArray(value) ? listOf(value, parseRoom) : null;
}

export function parseParticipant(value: unknown): Participant | null {
  if (!isRecord(value)) return null;
  const { id, name } = value;
  if (typeof id !== "string" || id === "" || typeof name !== "string") return null;
  return {
    id,
    name,
    muted: value["muted"] === true,
    camera: value["camera"] === true,
    sharing: value["sharing"] === true,
    screenAudio: value["screenAudio"] === true,
    screenAudioSupported: value["screenAudioSupported"] === true,
  };
}

export function parseChatMessage(value: unknown): ChatMessage | null {
  if (!isRecord(value)) return null;
  const { id, name, time, text: body } = value;
  if (typeof id !== "string" || id === "" || typeof name !== "string" || typeof body !== "string") return null;
  if (!isTimeValue(time)) return null;
  return { id, name, time, text: body };
}

const LOOPBACK_HOSTS = new Set(["localhost", "127.0.0.1", "[::1]"]);

/**
 * Whether a media server's address may be used: "https:" or "wss:" (plain
 * "http:" and "ws:" only on loopback), without user, password or fragment.
 */
export function isUsableGrantUrl(url: string): boolean {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return false;
  }
  const secure = parsed.protocol === "https:" || parsed.protocol === "wss:";
  const loopback = (parsed.protocol === "http:" || parsed.protocol === "ws:") && LOOPBACK_HOSTS.has(parsed.hostname);
  if (!secure && !loopback) return false;
  return parsed.username === "" && parsed.password === "" && parsed.hash === "" && !url.includes("#");
}

/** A media grant with a usable address (`isUsableGrantUrl`) and a token. */
export function parseMediaGrant(value: unknown): MediaGrant | null {
  if (!isRecord(value)) return null;
  const { url, token, iceServers } = value;
  if (typeof url !== "string" || typeof token !== "string" || token === "") return null;
  if (!isUsableGrantUrl(url)) return null;
  const grant: MediaGrant = { url, token };
  const servers = parseIceServers(iceServers);
  if (servers) grant.iceServers = servers;
  return grant;
}

export function parseIceServers(value: unknown): RTCIceServer[] | null {
  if (!Array.isArray(value)) return null;
  const servers: RTCIceServer[] = [];
  for (const item of value) {
    if (!isRecord(item)) continue;
    const urls = item["urls"];
    const valid = typeof urls === "string" || (Array.isArray(urls) && urls.length > 0 && urls.every((url) => typeof url === "string"));
    if (!valid) continue;
    const server: RTCIceServer = { urls: urls as string | string[] };
    if (typeof item["username"] === "string") server.username = item["username"];
    if (typeof item["credential"] === "string") server.credential = item["credential"];
    servers.push(server);
  }
  return servers;
}

export function parseJoinAck(value: unknown): JoinAck {
  if (!isRecord(value)) return { ok: false, error: "", self: null, peers: [], media: null };
  return {
    ok: value["ok"] === true,
    error: text(value["error"]),
    self: parseParticipant(value["self"]),
    peers: listOf(value["peers"], parseParticipant),
    media: value["media"] === undefined || value["media"] === null ? null : (parseMediaGrant(value["media"]) ?? "invalid"),
  };
}

export function parseRoomsAck(value: unknown): RoomsAck {
  if (!isRecord(value)) return { ok: false, error: "", rooms: null };
  return { ok: value["ok"] === true, error: text(value["error"]), rooms: parseRoomList(value["rooms"]) };
}

export function parseStatusAck(value: unknown): StatusAck | null {
  if (!isRecord(value)) return null;
  return { ok: value["ok"] === true, error: text(value["error"]), warning: text(value["warning"]) };
}

function parseMember(value: unknown): ModerationMember | null {
  if (!isRecord(value)) return null;
  const { id, name } = value;
  if (typeof id !== "string" || id === "" || typeof name !== "string") return null;
  return {
    id,
    name,
    room: text(value["room"]),
    protected: value["protected"] === true,
    supportsDeviceBan: value["supportsDeviceBan"] === true,
  };
}

function parseBan(value: unknown): ModerationBan | null {
  if (!isRecord(value)) return null;
  const { id, name, until } = value;
  if (typeof id !== "string" || id === "" || typeof name !== "string" || !isTimeValue(until)) return null;
  return { id, name, until, includesIp: value["includesIp"] === true, reason: text(value["reason"]) };
}

export function parseModerationList(value: unknown): ModerationListAck | null {
  if (!isRecord(value)) return null;
  return {
    ok: value["ok"] === true,
    error: text(value["error"]),
    members: listOf(value["members"], parseMember),
    bans: listOf(value["bans"], parseBan),
  };
}

export function parseRemovedNotice(value: unknown): RemovedNotice {
  const record = isRecord(value) ? value : {};
  return {
    until: isTimeValue(record["until"]) ? record["until"] : null,
    reason: text(record["reason"]),
  };
}

export function parseIdentityToken(value: unknown): unknown {
  return isRecord(value) ? value["token"] : undefined;
}
