// The transport preference of the page: whether the server hands out a media
// server or lets participants connect directly, and the ICE servers to use.
// Refreshed from the server before every join; a failure keeps the old values.

import { isRecord, parseIceServers } from "./signallingPayloads";

export type MediaTransport = "mesh" | "sfu";

export interface TransportPreference {
  mediaTransport: MediaTransport;
  iceServers: RTCIceServer[];
}

export const RTC_CONFIG_LIMIT_MS = 5_000;

export const transportPreference: TransportPreference = { mediaTransport: "mesh", iceServers: [] };

/** Used for direct connections until the server has named its own ICE servers. */
export const DEFAULT_ICE_SERVERS: readonly RTCIceServer[] = [{ urls: "stun:stun.l.google.com:19302" }];

const STUN_URL = /^stun:[^\s/?#]+$/;
const TURN_URL = /^turns?:[^\s/?#]+(\?transport=(udp|tcp))?$/;

/**
 * The part of an ICE server entry a peer connection accepts: "stun:" URLs, and
 * "turn:"/"turns:" URLs when the entry has a user name and a credential. One
 * refused URL would make every connection fail, so the others are kept alone;
 * null when none is left.
 */
export function usableIceServer(server: RTCIceServer): RTCIceServer | null {
  const urls = typeof server.urls === "string" ? [server.urls] : server.urls;
  const credentials = typeof server.username === "string" && typeof server.credential === "string";
  const kept = urls.filter((url) => STUN_URL.test(url) || (credentials && TURN_URL.test(url)));
  if (kept.length === 0) return null;
  return { ...server, urls: typeof server.urls === "string" ? kept[0]! : kept };
}

/** The ICE servers for a new or restarted direct connection. */
export function iceServersFor(preference: TransportPreference = transportPreference): RTCIceServer[] {
  return preference.iceServers.length > 0 ? preference.iceServers : [...DEFAULT_ICE_SERVERS];
}

export async function refreshTransportPreference(
  serverOrigin: string,
  fetchImpl: typeof fetch = fetch,
  target: TransportPreference = transportPreference,
): Promise<void> {
  try {
    const response = await fetchImpl(`${serverOrigin}/api/rtc-config`, {
      cache: "no-store",
      credentials: "omit",
      signal: AbortSignal.timeout(RTC_CONFIG_LIMIT_MS),
    });
    if (!response.ok) return;
    const body: unknown = await response.json();
    if (!isRecord(body)) return;
    target.mediaTransport = body["mediaTransport"] === "sfu" ? "sfu" : "mesh";
    const servers = (parseIceServers(body["iceServers"]) ?? []).map(usableIceServer).filter((server) => server !== null);
    if (servers.length > 0) target.iceServers = servers;
  } catch {
    // Silent: the previous preference stays.
  }
}
