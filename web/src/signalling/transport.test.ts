import { describe, expect, test } from "vitest";
import { DEFAULT_ICE_SERVERS, iceServersFor, refreshTransportPreference, type TransportPreference } from "./transport";

const TURN = { urls: ["turn:turn.example:3478"], username: "u", credential: "c" };

function answering(response: Response | Error) {
  const calls: Array<{ url: string; init: RequestInit | undefined }> = [];
  const fetchImpl = (async (url: string, init?: RequestInit) => {
    calls.push({ url, init });
    if (response instanceof Error) throw response;
    return response;
  }) as unknown as typeof fetch;
  return { calls, fetchImpl };
}

const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status });

describe("transport preference", () => {
  test("the default STUN server is used only until the server names its own", async () => {
    const preference: TransportPreference = { mediaTransport: "mesh", iceServers: [] };
    expect(iceServersFor(preference)).toEqual(DEFAULT_ICE_SERVERS);
    const { calls, fetchImpl } = answering(json({ mediaTransport: "mesh", iceServers: [TURN] }));
    await refreshTransportPreference("https://voice.test", fetchImpl, preference);
    expect(iceServersFor(preference)).toEqual([TURN]);
    expect(calls[0]!.url).toBe("https://voice.test/api/rtc-config");
    expect(calls[0]!.init?.cache).toBe("no-store");
  });

  test.each([
    ["a media server", json({ mediaTransport: "sfu", iceServers: [] }), "sfu", [TURN]],
    ["an unknown transport", json({ mediaTransport: "p2p" }), "mesh", [TURN]],
    ["a new server list", json({ mediaTransport: "sfu", iceServers: [{ urls: "stun:other" }] }), "sfu", [{ urls: "stun:other" }]],
    ["a list of nothing usable", json({ mediaTransport: "sfu", iceServers: [{ urls: 5 }] }), "sfu", [TURN]],
    [
      "a list of entries a peer connection refuses",
      json({ iceServers: [{ urls: "https://turn.example" }, { urls: "turn:turn.example:3478" }, { urls: ["stun:"] }, { urls: "turn:x", username: "u" }] }),
      "mesh",
      [TURN],
    ],
    [
      "a list with some refused entries and URLs",
      json({
        iceServers: [
          { urls: "turn:no-credentials.example" },
          { urls: ["stun:stun.example:3478", "http://x", "turn:t.example?transport=udp"], username: "u", credential: "c" },
          { urls: "turns:secure.example:5349", username: "u", credential: "c" },
          { urls: "stun:with-path.example/x" },
        ],
      }),
      "mesh",
      [
        { urls: ["stun:stun.example:3478", "turn:t.example?transport=udp"], username: "u", credential: "c" },
        { urls: "turns:secure.example:5349", username: "u", credential: "c" },
      ],
    ],
    ["a non-OK status", json({ mediaTransport: "mesh", iceServers: [] }, 503), "sfu", [TURN]],
    ["a body that is no object", json(["sfu"]), "sfu", [TURN]],
    ["a body that is no JSON", new Response("<html>", { status: 200 }), "sfu", [TURN]],
    ["a network failure", new TypeError("Failed to fetch"), "sfu", [TURN]],
  ] as const)("%s", async (_case, response, transport, servers) => {
    const preference: TransportPreference = { mediaTransport: "sfu", iceServers: [TURN] };
    await refreshTransportPreference("https://voice.test", answering(response).fetchImpl, preference);
    expect(preference).toEqual({ mediaTransport: transport, iceServers: servers });
  });
});
