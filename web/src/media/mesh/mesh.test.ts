import { describe, expect, test, vi } from "vitest";
import {
  assignKind,
  buildMediaMap,
  createMesh,
  EARLY_MESSAGE_LIMITS,
  isPolite,
  MESH_TEXTS,
  parseMediaMap,
  setSenderLimits,
  type LocalTrack,
  type MeshHooks,
} from "./mesh";
import { FakeSocket } from "../../testing/testSocket";
import { DEFAULT_ICE_SERVERS } from "../../signalling/transport";

describe("negotiation rules", () => {
  test.each([
    ["b", "a", true],
    ["a", "b", false],
    ["Zz", "a", false], // plain string comparison: upper case sorts first
    [null, "a", false],
    ["", "a", false],
  ] as const)("own id %s against %s is polite: %s", (self, remote, polite) => {
    expect(isPolite(self, remote)).toBe(polite);
  });

  test("the Media map names camera and screen once assigned, screen sound only where carried", () => {
    expect(buildMediaMap({ camera: "1", screen: "2", screenAudio: "3" }, true)).toEqual({ "1": "camera", "2": "screen", "3": "screenAudio" });
    expect(buildMediaMap({ camera: "5", screen: null, screenAudio: "7" }, false)).toEqual({ "5": "camera" });
  });

  test("a received Media map keeps only fitting entries", () => {
    expect(parseMediaMap({ "1": "camera", "2": "audio", "": "screen", "4": 7, __proto__: "screen", "5": "screenAudio" })).toEqual({
      "1": "camera",
      "5": "screenAudio",
    });
    for (const bad of [null, "x", ["camera"], 3]) expect(parseMediaMap(bad)).toEqual({});
  });

  test.each([
    ["audio", "0", {}, "audio", "audio"],
    ["audio", "7", { "7": "screenAudio" }, null, "screenAudio"],
    ["audio", null, {}, "screenAudio", "screenAudio"],
    ["video", "5", { "5": "camera" }, null, "camera"],
    ["video", "2", { "2": "screen" }, "camera", "screen"],
    ["video", "9", {}, "screen", "screen"],
    ["video", "9", { "9": "screenAudio" }, null, null],
    ["video", "9", {}, null, null],
  ] as const)("a %s track on mid %s with %o over transceiver %s is %s", (kind, mid, map, role, expected) => {
    expect(assignKind(kind, mid, map, role)).toBe(expected);
  });
});

type Operation = "setLocalDescription" | "setRemoteDescription" | "addIceCandidate";

// A sender that keeps its encodings, as a browser's does; `refuse` fails the next
// changes. Like a browser's, it refuses every change once its connection is closed.
class FakeSender {
  encodings: RTCRtpEncodingParameters[] = [{ active: true }];
  refuse = false;
  /** Holds the next track replacement until it settles. */
  hold: Promise<void> | null = null;
  constructor(
    public track: { readyState: string } | null,
    private readonly connection: { connectionState: string },
  ) {}
  private checkOpen() {
    if (this.connection.connectionState === "closed") throw new DOMException("The peer connection is closed.", "InvalidStateError");
  }
  getParameters() {
    return { encodings: this.encodings.map((encoding) => ({ ...encoding })) };
  }
  async setParameters(parameters: { encodings: RTCRtpEncodingParameters[] }) {
    await Promise.resolve();
    this.checkOpen();
    if (this.refuse) throw new Error("refused");
    this.encodings = parameters.encodings;
  }
  async replaceTrack(track: { readyState: string } | null) {
    await (this.hold ?? Promise.resolve());
    this.checkOpen();
    this.track = track;
  }
}

// A peer connection that follows the signalling states; transceivers added by
// the page get a mid only with a local offer, as in browsers.
class FakeConnection extends EventTarget {
  signalingState: RTCSignalingState = "stable";
  connectionState: RTCPeerConnectionState = "new";
  remoteDescription: RTCSessionDescriptionInit | null = null;
  localDescription: RTCSessionDescriptionInit | null = null;
  transceivers: Array<{ mid: string | null; direction: string; sender: FakeSender }> = [];
  candidates: RTCIceCandidateInit[] = [];
  remoteOffers = 0;
  /** Operations that reject. */
  failing = new Set<Operation>();

  private async step(operation: Operation) {
    await Promise.resolve();
    if (this.failing.has(operation)) throw new DOMException(`${operation} refused`, "OperationError");
  }

  private negotiationPending = false;

  addTransceiver(trackOrKind: unknown, init: { direction: string }) {
    const track = typeof trackOrKind === "object" ? (trackOrKind as { readyState: string }) : null;
    const transceiver = { mid: null, direction: init.direction, sender: new FakeSender(track, this) };
    this.transceivers.push(transceiver);
    if (!this.negotiationPending) {
      this.negotiationPending = true;
      setTimeout(() => {
        this.negotiationPending = false;
        this.dispatchEvent(new Event("negotiationneeded"));
      }, 0);
    }
    return transceiver;
  }
  async setRemoteDescription(description: RTCSessionDescriptionInit) {
    await this.step("setRemoteDescription");
    if (description.type === "offer") this.remoteOffers += 1;
    this.remoteDescription = description;
    this.signalingState = description.type === "offer" ? "have-remote-offer" : "stable";
  }
  async setLocalDescription() {
    await this.step("setLocalDescription");
    if (this.signalingState === "have-remote-offer") {
      this.localDescription = { type: "answer", sdp: "answer" };
      this.signalingState = "stable";
    } else {
      this.transceivers.forEach((transceiver, index) => (transceiver.mid ??= String(index)));
      this.localDescription = { type: "offer", sdp: "offer" };
      this.signalingState = "have-local-offer";
    }
    this.dispatchEvent(new Event("signalingstatechange"));
  }
  async addIceCandidate(candidate: RTCIceCandidateInit) {
    await this.step("addIceCandidate");
    this.candidates.push(candidate);
  }
  configuration: RTCConfiguration = {};
  iceRestarts = 0;

  close() {
    this.connectionState = "closed";
  }
  getConfiguration() {
    return this.configuration;
  }
  setConfiguration(configuration: RTCConfiguration) {
    this.configuration = configuration;
  }
  restartIce() {
    this.iceRestarts += 1;
  }
  /** The browser reporting a new connection state. */
  become(state: RTCPeerConnectionState) {
    this.connectionState = state;
    this.dispatchEvent(new Event("connectionstatechange"));
  }
}

function meshFixture({
  peers = ["peer"] as string[],
  mode = "mesh" as "mesh" | "sfu",
  screenAudio = true,
  fetchImpl = undefined as typeof fetch | undefined,
  failing = [] as Operation[],
  camera = null as LocalTrack | null,
  senderLimits = (() => null) as MeshHooks["senderLimits"],
  refuse = (() => false) as (configuration: RTCConfiguration) => boolean,
} = {}) {
  const socket = new FakeSocket();
  const connections: FakeConnection[] = [];
  const errors: string[] = [];
  const hooks: MeshHooks = {
    mediaMode: () => mode,
    isPeer: (id) => peers.includes(id),
    supportsScreenAudio: () => screenAudio,
    localTracks: () => ({ audio: null, camera, screen: null, screenAudio: null }),
    senderLimits,
    setRemoteMedia: () => undefined,
    addExtraVideo: () => undefined,
    currentError: () => errors.at(-1) ?? "",
    setError: (text) => errors.push(text),
    serverOrigin: () => "https://voice.test",
  };
  const mesh = createMesh({
    socket,
    hooks,
    transport: { mediaTransport: "mesh", iceServers: [] },
    ...(fetchImpl ? { fetchImpl } : {}),
    createConnection: (configuration) => {
      if (refuse(configuration)) throw new DOMException("Failed to construct 'RTCPeerConnection'", "SyntaxError");
      const connection = new FakeConnection();
      connection.configuration = configuration;
      connection.failing = new Set(failing);
      connections.push(connection);
      return connection as unknown as RTCPeerConnection;
    },
  });
  mesh.start();
  return { socket, connections, errors, mesh };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const offer = (to: string, media: unknown = {}) => ({ to, description: { type: "offer", sdp: "remote" }, media });
const candidate = (to: string, n: number) => ({ to, candidate: { candidate: `candidate:${n}`, sdpMid: "0", sdpMLineIndex: 0 } });

describe("mesh signalling", () => {
  test("an offer and candidates that overtake peer:joined are held until the announcement", async () => {
    const peers: string[] = [];
    const { socket, connections, mesh } = meshFixture({ peers });
    mesh.connect([], "a");
    socket.fire("webrtc:offer", offer("late"));
    socket.fire("webrtc:candidate", candidate("late", 1));
    socket.fire("webrtc:candidate", candidate("late", 2));
    await settle();
    expect(connections).toHaveLength(0);

    peers.push("late");
    mesh.peerJoined("late");
    await settle();
    await settle();
    expect(connections).toHaveLength(1);
    expect(connections[0]!.remoteOffers).toBe(1);
    expect(connections[0]!.candidates.map((c) => c.candidate)).toEqual(["candidate:1", "candidate:2"]);
    expect(socket.lastOf("webrtc:answer").payload).toMatchObject({ to: "late" });
  });

  test("held messages are bounded per sender and in senders, dropped after a while, and never open a stranger", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      const peers: string[] = [];
      const { socket, connections, mesh } = meshFixture({ peers });
      mesh.connect([], "a");
      for (let n = 0; n < EARLY_MESSAGE_LIMITS.perSender + 10; n += 1) socket.fire("webrtc:candidate", candidate("busy", n));
      socket.fire("webrtc:offer", offer("busy"));
      const senders = Array.from({ length: EARLY_MESSAGE_LIMITS.senders + 3 }, (_, n) => `s${n}`);
      for (const id of senders) socket.fire("webrtc:offer", offer(id));
      socket.fire("webrtc:offer", offer("stranger-late"));

      // The busy sender took one of the places; the last senders found none left.
      peers.push("busy", ...senders);
      mesh.peerJoined("busy");
      for (const id of senders) mesh.peerJoined(id);
      await vi.advanceTimersByTimeAsync(10);
      expect(connections).toHaveLength(EARLY_MESSAGE_LIMITS.senders - 1);
      // The busy sender's offer came after its allowance ran out: it opens nothing.
      expect(connections.every((connection) => connection.remoteOffers === 1)).toBe(true);

      await vi.advanceTimersByTimeAsync(EARLY_MESSAGE_LIMITS.ms);
      peers.push("stranger-late");
      mesh.peerJoined("stranger-late");
      mesh.peerJoined("never");
      await vi.advanceTimersByTimeAsync(10);
      expect(connections).toHaveLength(EARLY_MESSAGE_LIMITS.senders - 1);
    } finally {
      vi.useRealTimers();
    }
  });

  test("held messages belong to the stay: leaving drops them", async () => {
    const peers: string[] = [];
    const { socket, connections, mesh } = meshFixture({ peers });
    mesh.connect([], "a");
    socket.fire("webrtc:offer", offer("late"));
    mesh.closeAll();
    mesh.connect([], "a");
    peers.push("late");
    mesh.peerJoined("late");
    await settle();
    expect(connections).toHaveLength(0);
  });

  test("a connection the browser refuses leaves the other participants' connections to open", async () => {
    let refusals = 0;
    const { connections, errors, mesh } = meshFixture({ peers: ["b", "c", "d"], refuse: () => refusals++ === 0 });
    mesh.connect([{ id: "b" }, { id: "c" }, { id: "d" }], "a");
    expect(connections).toHaveLength(2);
    expect(errors).toEqual(["Failed to construct 'RTCPeerConnection'"]);
  });

  test("candidates before the offer are applied after it, in arrival order; strangers fill no queue", async () => {
    const { socket, connections } = meshFixture();
    socket.fire("webrtc:candidate", candidate("peer", 1));
    socket.fire("webrtc:candidate", candidate("peer", 2));
    socket.fire("webrtc:candidate", candidate("stranger", 3));
    socket.fire("webrtc:offer", offer("stranger"));
    socket.fire("webrtc:offer", offer("peer"));
    await settle();
    expect(connections).toHaveLength(1);
    expect(connections[0]!.candidates.map((c) => c.candidate)).toEqual(["candidate:1", "candidate:2"]);
    socket.fire("webrtc:candidate", candidate("peer", 4));
    await settle();
    expect(connections[0]!.candidates.map((c) => c.candidate)).toEqual(["candidate:1", "candidate:2", "candidate:4"]);
  });

  test("the answering side follows its answer with an offer for its own unmatched transceivers", async () => {
    const { socket, connections } = meshFixture();
    socket.fire("webrtc:offer", offer("peer", { "1": "camera" }));
    await settle();
    await settle();
    const sent = socket.sent.filter((entry) => entry.event.startsWith("webrtc:"));
    expect(sent.map((entry) => entry.event)).toEqual(["webrtc:answer", "webrtc:offer"]);
    expect(sent[1]!.payload).toMatchObject({ to: "peer", media: { "1": "camera", "2": "screen", "3": "screenAudio" } });
    expect(connections[0]!.transceivers.map((t) => t.direction)).toEqual(["recvonly", "sendrecv", "sendrecv", "sendrecv"]);
  });

  test("a participant without screen-sound support gets an inactive fourth transceiver and no screen sound in the Media map", async () => {
    const { socket, connections } = meshFixture({ screenAudio: false });
    socket.fire("webrtc:offer", offer("peer"));
    await settle();
    await settle();
    expect(connections[0]!.transceivers.map((t) => t.direction)).toEqual(["recvonly", "sendrecv", "sendrecv", "inactive"]);
    const followUp = socket.sent.filter((entry) => entry.event === "webrtc:offer").at(-1);
    expect(followUp!.payload).toMatchObject({ to: "peer", media: { "1": "camera", "2": "screen" } });
    expect(Object.values((followUp!.payload as { media: Record<string, string> }).media)).not.toContain("screenAudio");
  });

  test("the impolite side ignores a colliding offer and its candidates; the polite side accepts it", async () => {
    for (const [selfId, accepts] of [["a", false], ["z", true]] as const) {
      const { socket, connections, mesh } = meshFixture({ peers: ["m"] });
      mesh.connect([{ id: "m" }], selfId);
      await settle();
      expect(connections[0]!.signalingState).toBe("have-local-offer");
      socket.fire("webrtc:offer", offer("m"));
      socket.fire("webrtc:candidate", candidate("m", 1));
      await settle();
      await settle();
      expect(connections[0]!.remoteOffers).toBe(accepts ? 1 : 0);
      expect(socket.sentOf("webrtc:answer")).toHaveLength(accepts ? 1 : 0);
      expect(connections[0]!.candidates).toHaveLength(accepts ? 1 : 0);
    }
  });

  test("offers are ignored on the media server path and from malformed payloads", async () => {
    const { socket, connections } = meshFixture({ mode: "sfu" });
    socket.fire("webrtc:offer", offer("peer"));
    const other = meshFixture();
    for (const bad of [null, "x", { to: "peer" }, { to: "peer", description: { type: "answer", sdp: "x" } }, { to: 5, description: { type: "offer", sdp: "" } }]) {
      other.socket.fire("webrtc:offer", bad);
    }
    other.socket.fire("webrtc:answer", { to: "peer", description: { type: "answer", sdp: "x" } });
    await settle();
    expect(connections).toHaveLength(0);
    expect(other.connections).toHaveLength(0);
  });

  test("a failed connection refreshes the ICE servers and restarts ICE; a connection closed meanwhile is left alone", async () => {
    const turn = { urls: "turn:turn.example:3478", username: "u", credential: "c" };
    let answer!: () => void;
    const fetchImpl = (() =>
      new Promise<Response>((resolve) => {
        answer = () => resolve(new Response(JSON.stringify({ mediaTransport: "mesh", iceServers: [turn] })));
      })) as unknown as typeof fetch;
    const { socket, connections, errors, mesh } = meshFixture({ peers: ["peer", "other"], fetchImpl });
    socket.fire("webrtc:offer", offer("peer"));
    socket.fire("webrtc:offer", offer("other"));
    await settle();
    const [failing, closing] = connections as [FakeConnection, FakeConnection];
    // Before the server named any, new connections use the default STUN server.
    expect(failing.configuration.iceServers).toEqual([...DEFAULT_ICE_SERVERS]);

    failing.become("failed");
    expect(errors.at(-1)).toBe(MESH_TEXTS.peerLost);
    answer();
    await settle();
    expect(failing.configuration.iceServers).toEqual([turn]);
    expect(failing.iceRestarts).toBe(1);

    closing.become("failed");
    mesh.disconnect("other");
    answer();
    await settle();
    expect(closing.iceRestarts).toBe(0);

    failing.become("connected");
    expect(errors.at(-1)).toBe("");
  });

  test("closing a participant forgets its connection and queued candidates", async () => {
    const { socket, connections, mesh } = meshFixture();
    socket.fire("webrtc:candidate", candidate("peer", 1));
    mesh.disconnect("peer");
    socket.fire("webrtc:offer", offer("peer"));
    await settle();
    expect(connections[0]!.candidates).toEqual([]);
    mesh.disconnect("peer");
    expect(connections[0]!.connectionState).toBe("closed");
    expect(mesh.has("peer")).toBe(false);
  });
});

describe("failures", () => {
  type Fixture = ReturnType<typeof meshFixture>;
  test.each<[string, Operation, (f: Fixture) => Promise<void>, string]>([
    ["an offer that cannot be made", "setLocalDescription", async (f) => f.mesh.connect([{ id: "peer" }], "me"), MESH_TEXTS.offerFailed],
    ["an offer that cannot be taken", "setRemoteDescription", async (f) => f.socket.fire("webrtc:offer", offer("peer")), MESH_TEXTS.answerFailed],
    [
      "an answer that cannot be taken",
      "setRemoteDescription",
      async (f) => {
        f.mesh.connect([{ id: "peer" }], "me");
        await settle();
        await settle();
        f.socket.fire("webrtc:answer", { to: "peer", description: { type: "answer", sdp: "remote" }, media: {} });
      },
      MESH_TEXTS.remoteAnswerFailed,
    ],
    [
      "a candidate that cannot be added",
      "addIceCandidate",
      async (f) => {
        f.socket.fire("webrtc:offer", offer("peer"));
        await settle();
        f.socket.fire("webrtc:candidate", candidate("peer", 1));
      },
      MESH_TEXTS.candidateFailed,
    ],
  ])("%s says so once", async (_label, operation, act, text) => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const f = meshFixture({ failing: [operation] });
    await act(f);
    await settle();
    await settle();
    expect(f.errors).toEqual([text]);
    vi.restoreAllMocks();
  });

  test("back to connected, every camera sender gets the limits again; a refusal says so", async () => {
    const camera = { track: { readyState: "live", kind: "video" }, stream: {} } as unknown as LocalTrack;
    const f = meshFixture({
      peers: ["a", "b"],
      camera,
      senderLimits: (kind) => (kind === "camera" ? { maxBitrate: 2_000_000, maxFramerate: 24 } : null),
    });
    f.mesh.connect([{ id: "a" }, { id: "b" }], "me");
    await settle();
    const senders = f.connections.map((connection) => connection.transceivers[1]!.sender);
    expect(senders.map((sender) => sender.track)).toEqual([camera.track, camera.track]);

    f.connections[0]!.become("connected");
    await settle();
    for (const sender of senders) expect(sender.encodings[0]).toEqual({ active: true, maxBitrate: 2_000_000, maxFramerate: 24 });
    // The screen senders carry nothing, so they are left alone.
    expect(f.connections[0]!.transceivers[2]!.sender.encodings[0]).toEqual({ active: true });
    expect(f.errors).toEqual([]);

    senders[1]!.refuse = true;
    f.connections[1]!.become("connected");
    await settle();
    expect(f.errors).toEqual([MESH_TEXTS.limitsFailed]);
  });
});

describe("media changes while a participant leaves", () => {
  const live = () => ({ readyState: "live", kind: "video" }) as unknown as MediaStreamTrack;
  type Change = [string, (mesh: ReturnType<typeof meshFixture>["mesh"], track: MediaStreamTrack) => Promise<void>, number];
  const changes: Change[] = [
    ["a camera change", (mesh, track) => mesh.replaceTrack("camera", track), 1],
    ["a screen change", (mesh, track) => mesh.replaceTrack("screen", track), 2],
    ["a microphone switch", (mesh, track) => mesh.enableMicrophone(track), 0],
  ];

  test.each(changes)("%s reaches the others when one connection closes before its turn", async (_label, change, index) => {
    const f = meshFixture({ peers: ["a", "b"] });
    f.mesh.connect([{ id: "a" }, { id: "b" }], "me");
    await settle();
    const track = live();
    const changing = change(f.mesh, track);
    f.mesh.disconnect("a");
    await expect(changing).resolves.toBeUndefined();
    expect(f.connections[1]!.transceivers[index]!.sender.track).toBe(track);
    expect(f.errors).toEqual([]);
  });

  test.each(changes)("%s reaches the others when one connection closes during its step", async (_label, change, index) => {
    const f = meshFixture({ peers: ["a", "b"] });
    f.mesh.connect([{ id: "b" }, { id: "a" }], "me");
    await settle();
    let release!: () => void;
    f.connections[1]!.transceivers[index]!.sender.hold = new Promise((resolve) => (release = resolve));
    const track = live();
    const changing = change(f.mesh, track);
    await settle();
    f.mesh.disconnect("a");
    release();
    await expect(changing).resolves.toBeUndefined();
    expect(f.connections[0]!.transceivers[index]!.sender.track).toBe(track);
  });

  test("new limits reach the others when one connection closes before its turn", async () => {
    const camera = { track: live(), stream: {} } as unknown as LocalTrack;
    const f = meshFixture({ peers: ["a", "b"], camera, senderLimits: () => ({ maxBitrate: 900_000, maxFramerate: 15 }) });
    f.mesh.connect([{ id: "a" }, { id: "b" }], "me");
    await settle();
    const applying = f.mesh.applyLimits("camera");
    f.mesh.disconnect("a");
    await expect(applying).resolves.toBeUndefined();
    expect(f.connections[1]!.transceivers[1]!.sender.encodings[0]).toEqual({ active: true, maxBitrate: 900_000, maxFramerate: 15 });
  });
});

test("a participant who connects while the microphone is being switched on receives it", async () => {
  const f = meshFixture({ peers: ["a", "b"] });
  f.mesh.connect([{ id: "a" }], "me");
  await settle();
  let release!: () => void;
  f.connections[0]!.transceivers[0]!.sender.hold = new Promise((resolve) => (release = resolve));
  const microphone = { readyState: "live", kind: "audio" } as unknown as MediaStreamTrack;
  const switching = f.mesh.enableMicrophone(microphone);
  await settle();
  // Built from the local tracks of that moment: no microphone yet.
  f.socket.fire("webrtc:offer", offer("b"));
  release();
  await switching;
  const audio = f.connections.map((connection) => connection.transceivers[0]!);
  expect(audio.map((transceiver) => transceiver.sender.track)).toEqual([microphone, microphone]);
  expect(audio.map((transceiver) => transceiver.direction)).toEqual(["sendrecv", "sendrecv"]);
});

describe("sender limits", () => {
  function fakeSender(live = true) {
    const applied: RTCRtpEncodingParameters[] = [];
    let encodings: RTCRtpEncodingParameters[] = [{ active: true, maxFramerate: 30 }];
    let failNext = false;
    const sender = {
      track: { readyState: live ? "live" : "ended" },
      getParameters: () => ({ encodings: encodings.map((encoding) => ({ ...encoding })) }),
      setParameters: async (parameters: { encodings: RTCRtpEncodingParameters[] }) => {
        await new Promise((resolve) => setTimeout(resolve, 1));
        if (failNext) {
          failNext = false;
          throw new Error("refused");
        }
        encodings = parameters.encodings;
        applied.push({ ...parameters.encodings[0]! });
      },
      failOnce: () => (failNext = true),
    };
    return { sender: sender as unknown as RTCRtpSender & { failOnce(): void }, applied };
  }

  test("changes apply in order even after a failure; no frame rate removes the limit", async () => {
    const { sender, applied } = fakeSender();
    sender.failOnce();
    const first = setSenderLimits(sender, 1_000_000, 15);
    const second = setSenderLimits(sender, 2_500_000, 30);
    const third = setSenderLimits(sender, 4_000_000, null);
    await expect(first).rejects.toThrow("refused");
    await second;
    await third;
    expect(applied).toEqual([
      { active: true, maxBitrate: 2_500_000, maxFramerate: 30 },
      { active: true, maxBitrate: 4_000_000 },
    ]);
  });

  test("a sender without a live track is left alone", async () => {
    const { sender, applied } = fakeSender(false);
    await setSenderLimits(sender, 1_000_000, 30);
    expect(applied).toEqual([]);
  });
});
