// Rooms, participants and their two peer connections (the client publishes on
// one and receives on the other), driven by LiveKit signalling messages.
import { randomBytes } from 'node:crypto';
import {
  ClientConfiguration, Codec, ICEServer, JoinResponse, LeaveRequest, LeaveRequest_Action, MediaSectionsRequirement,
  ParticipantInfo, ParticipantInfo_State, ParticipantPermission, ParticipantUpdate, Pong, ReconnectResponse,
  Room as RoomInfo, RoomUpdate, ServerInfo, ServerInfo_Edition, SessionDescription, SignalRequest, SignalResponse,
  SignalTarget, TimedVersion, TrackInfo, TrackPublishedResponse, TrackSource, TrackType, TrackUnpublishedResponse,
  TrickleRequest, VideoLayer, DisconnectReason,
} from '@livekit/protocol';
import { RTCPeerConnection, useNACK, useOPUS, usePLI, useREMB, useSdesMid, useSdesRTPStreamId, useVP8 } from 'werift';
import { iceServersWithTurn } from '../../dev-server/lib/turn.mjs';
import { DownTrack, LAYER_RIDS } from './forward.mjs';

export const DEFAULT_LIMITS = Object.freeze({
  rooms: 16,
  participantsPerRoom: 16,
  tracksPerParticipant: 8,
  messageBytes: 64 * 1024,
  sdpBytes: 48 * 1024,
  resumeWindowMs: 20_000,
  departureTimeoutMs: 20_000,
});

const PING_INTERVAL_S = 5;
const PING_TIMEOUT_S = 15;
// 18: single peer connection on /rtc/v1 with its data channels negotiated out of
// band (fixed stream ids, created by both sides); two connections on /rtc.
export const PROTOCOL = 18;
const SERVER_VERSION = '1.0.0-quillmoor-test';
// A room is never created empty here (only a join creates one), so the empty
// timeout is LiveKit's default, reported as is; the departure timeout is kept.
const EMPTY_TIMEOUT_S = 300;
// The codecs forwarded (see peerConfig); a client publishes nothing else.
const PUBLISH_CODECS = ['audio/opus', 'video/VP8'];
// The single-connection client's data channels, as livekit_rtc.proto numbers them.
const NEGOTIATED_DATA_CHANNELS = [
  { label: '_reliable', id: 100, ordered: true },
  { label: '_lossy', id: 101, ordered: false, maxRetransmits: 0 },
  { label: '_data_track', id: 102, ordered: false, maxRetransmits: 0 },
];

function publishCodecs() {
  return PUBLISH_CODECS.map((mime) => new Codec({ mime }));
}

export class SignalError extends Error {}

function serverInfo() {
  return new ServerInfo({ edition: ServerInfo_Edition.Standard, version: SERVER_VERSION, protocol: PROTOCOL });
}

function sid(prefix) {
  return `${prefix}_${randomBytes(6).toString('base64url')}`;
}

// The client bundles everything on one transport per connection; so does the
// server. (With werift's default, every section of an offer gets a transport
// of its own, and those the answer bundles away are dropped with their sockets
// still open.) The server takes no TURN server for itself: a client that
// cannot reach its host candidates comes through the TURN server of the join
// answer.
function peerConfig() {
  return {
    iceServers: [],
    bundlePolicy: 'max-bundle',
    iceUseIpv6: false,
    codecs: {
      audio: [useOPUS()],
      video: [useVP8({ rtcpFeedback: [useNACK(), usePLI(), useREMB()] })],
    },
    headerExtensions: {
      audio: [useSdesMid()],
      video: [useSdesMid(), useSdesRTPStreamId()],
    },
  };
}

// werift waits this long for a STUN answer while gathering; a connection closed
// during gathering is waited for at most this much longer.
const GATHERING_SETTLE_MS = 6_000;

function gatheringEnded(gatherer) {
  if (gatherer.gatheringState !== 'gathering') return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(done, GATHERING_SETTLE_MS);
    const { unSubscribe } = gatherer.onGatheringStateChange.subscribe(() => {
      if (gatherer.gatheringState !== 'gathering') done();
    });
    function done() {
      clearTimeout(timer);
      unSubscribe();
      resolve();
    }
  });
}

/**
 * Closes a werift peer connection down to its last socket. A description
 * being set while the connection closes may still start gathering, and werift
 * binds a gathering socket before it records it, so that socket would outlive
 * the close: once gathering has ended, the ICE connections are closed again.
 */
export async function closePeer(pc) {
  const transports = new Set([
    ...pc.getTransceivers().map((transceiver) => transceiver.dtlsTransport),
    pc.sctpTransport?.dtlsTransport,
  ].filter(Boolean));
  await pc.close().catch(() => undefined);
  await Promise.all([...transports].map(async (transport) => {
    await gatheringEnded(transport.iceTransport.iceGather);
    await transport.iceTransport.connection.close().catch(() => undefined);
  }));
}

// The m-sections of an SDP: mid, kind, direction, the msid track id and the port.
export function parseSections(sdp) {
  const sections = [];
  let current = null;
  for (const line of sdp.split(/\r?\n/)) {
    if (line.startsWith('m=')) {
      const [kind, port] = line.slice(2).split(' ');
      current = { kind, port: Number(port), mid: null, direction: 'sendrecv', trackId: null };
      sections.push(current);
    } else if (current) {
      if (line.startsWith('a=mid:')) current.mid = line.slice(6).trim();
      else if (/^a=(sendrecv|sendonly|recvonly|inactive)$/.test(line)) current.direction = line.slice(2);
      else if (line.startsWith('a=msid:')) current.trackId = line.slice(7).trim().split(' ')[1] ?? null;
    }
  }
  return sections;
}

// Chromium refuses a BUNDLE answer that rejects (port 0) a section it offered
// on the bundle, and a rejected section cannot come back. An answer section
// that werift rejected although the offer kept it is answered inactive instead.
export function keepOfferedSections(offerSdp, answerSdp) {
  const offered = parseSections(offerSdp);
  let index = -1;
  return answerSdp.split('\r\n').map((line) => {
    if (!line.startsWith('m=')) return line;
    index += 1;
    const parts = line.split(' ');
    if (parts[1] === '0' && offered[index] && offered[index].port !== 0) {
      parts[1] = '9';
      return parts.join(' ');
    }
    return line;
  }).join('\r\n');
}

// werift's answer repeats the offer's feedback types, also those the server
// does not speak. On the sections it sends on, the answer keeps what it does
// (NACK, PLI, REMB): a receiver told of transport-wide congestion control
// stops sending the REMB that the layer choice reads.
export function onlySpokenFeedback(offerSdp, answerSdp) {
  const offered = parseSections(offerSdp);
  let index = -1;
  return answerSdp.split('\r\n').filter((line) => {
    if (line.startsWith('m=')) index += 1;
    if (offered[index]?.direction !== 'recvonly') return true;
    return !/^a=rtcp-fb:\S+ (transport-cc|ccm fir)$/.test(line);
  }).join('\r\n');
}

class PublishedTrack {
  constructor(owner, request, trackSid) {
    this.owner = owner;
    this.sid = trackSid;
    this.cid = request.cid;
    this.kind = request.type === TrackType.VIDEO ? 'video' : 'audio';
    const simulcastLayers = request.simulcastCodecs?.find((c) => c.layers?.length)?.layers ?? [];
    const layers = request.layers?.length ? request.layers : simulcastLayers;
    this.layers = [0, 1, 2].map((quality) => layers.find((l) => l.quality === quality) ?? null);
    this.simulcast = this.kind === 'video' && layers.length > 1;
    this.info = new TrackInfo({
      sid: trackSid,
      type: request.type,
      name: request.name.slice(0, 128),
      muted: request.muted,
      width: request.width,
      height: request.height,
      simulcast: this.simulcast,
      source: request.source,
      layers: layers.map((l) => new VideoLayer({ quality: l.quality, width: l.width, height: l.height, bitrate: l.bitrate })),
      mimeType: this.kind === 'video' ? 'video/VP8' : 'audio/opus',
      stream: request.stream,
    });
    this.mid = null;
    this.transceiver = null;
    this.ssrcByRid = new Map();
    this.lastSeen = new Map();
    this.bytes = new Map(); // rid -> { since, bytes, rate }
    this.downTracks = new Set();
  }

  defaultRid() {
    for (const rid of this.lastSeen.keys()) return rid;
    return '';
  }

  freshRids(maxAgeMs) {
    const now = Date.now();
    const fresh = new Set();
    for (const [rid, at] of this.lastSeen) if (now - at <= maxAgeMs) fresh.add(rid);
    return fresh;
  }

  layerBitrate(rid) {
    return this.bytes.get(rid)?.rate ?? 0;
  }

  requestKeyFrame(rid) {
    const ssrc = this.ssrcByRid.get(rid);
    if (ssrc === undefined || !this.transceiver) return;
    this.transceiver.receiver.sendRtcpPLI(ssrc).catch(() => undefined);
  }

  onPacket(rid, rtp) {
    const now = Date.now();
    const firstOfLayer = !this.lastSeen.has(rid);
    this.ssrcByRid.set(rid, rtp.header.ssrc);
    this.lastSeen.set(rid, now);
    let meter = this.bytes.get(rid);
    if (!meter) this.bytes.set(rid, (meter = { since: now, bytes: 0, rate: 0 }));
    meter.bytes += rtp.payload.length + 12;
    if (now - meter.since >= 1000) {
      meter.rate = (meter.bytes * 8 * 1000) / (now - meter.since);
      meter.since = now;
      meter.bytes = 0;
    }
    if (this.downTracks.size === 0) return;
    // The publisher's header extensions are numbered by its own connection: on a
    // subscriber's they may name something else (on /rtc/v1 the same number is the
    // mid, and the subscriber would hand the packet to the publisher's mid). The
    // sender writes the subscriber's own extensions.
    const forwarded = rtp.clone();
    forwarded.header.extensions = [];
    for (const down of this.downTracks) {
      if (firstOfLayer) down.select();
      down.onPacket(rid, forwarded);
    }
  }
}

class Participant {
  /**
   * `single`: the client joined on /rtc/v1 and sends and receives on one peer
   * connection (its "publisher"); the server answers its offers and asks for
   * receiving sections with `mediaSectionsRequirement`. Otherwise the client
   * publishes on one connection and the server offers on the other.
   */
  constructor(room, grant, ws, { autoSubscribe, single = false, clientInfo = null }) {
    this.room = room;
    this.server = room.server;
    this.sid = sid('PA');
    this.identity = grant.identity;
    this.name = grant.name;
    this.grant = grant;
    this.ws = ws;
    this.autoSubscribe = autoSubscribe;
    this.single = single;
    this.signalPath = single ? '/rtc/v1' : '/rtc';
    this.clientProtocol = clientInfo?.clientProtocol ?? 0;
    this.joinedAt = Date.now();
    this.version = 1;
    this.published = new Map(); // track sid -> PublishedTrack
    this.pendingAdds = new Map(); // cid -> PublishedTrack not yet bound to a section
    this.downTracks = new Map(); // track sid -> DownTrack
    this.loss = 0;
    this.closed = false;
    this.closing = null;
    this.resumeTimer = null;
    this.lastMessageAt = Date.now();
    this.offerId = 0;
    this.awaitingAnswer = false;
    this.pendingNegotiation = false;
    this.lastOffer = null;
    this.negotiating = Promise.resolve();
    this.heldCandidates = new Map(); // target -> candidates waiting for their description
    // Single connection: tracks waiting for a receiving section, the client's
    // receiving sections of its last offer, the mids last answered as sending.
    this.waiting = new Map(); // track sid -> PublishedTrack
    this.receiveMids = new Map(); // mid -> kind
    this.answeredSending = new Set();
    this.retiredMids = new Set();
    this.sectionAsk = null;
    this.expectedSections = 0;
    this.dataChannels = [];

    this.publisher = new RTCPeerConnection(peerConfig());
    this.publisher.onIceCandidate.subscribe((candidate) => this.sendCandidate(candidate, SignalTarget.PUBLISHER));
    this.publisher.onRemoteTransceiverAdded.subscribe((transceiver) => {
      transceiver.onTrack.subscribe((track) => {
        track.onReceiveRtp.subscribe((rtp) => {
          const published = this.trackForMid(transceiver.mid);
          if (published) {
            published.transceiver = transceiver;
            published.onPacket(track.rid ?? '', rtp);
          }
        });
      });
    });
    this.publisher.onDataChannel.subscribe(() => undefined);
    this.subscriber = null;
    if (!single) {
      this.subscriber = new RTCPeerConnection(peerConfig());
      this.subscriber.onIceCandidate.subscribe((candidate) => this.sendCandidate(candidate, SignalTarget.SUBSCRIBER));
    }
  }

  holdCandidates(target) {
    if (!this.heldCandidates.has(target)) this.heldCandidates.set(target, []);
  }

  releaseCandidates(target) {
    const held = this.heldCandidates.get(target) ?? [];
    this.heldCandidates.delete(target);
    for (const candidate of held) this.sendCandidate(candidate, target);
  }

  trackForMid(mid) {
    for (const track of this.published.values()) if (track.mid === mid) return track;
    return null;
  }

  info(state = ParticipantInfo_State.ACTIVE) {
    return new ParticipantInfo({
      sid: this.sid,
      identity: this.identity,
      name: this.name,
      state,
      tracks: [...this.published.values()].filter((t) => t.mid !== null).map((t) => t.info),
      joinedAt: BigInt(Math.floor(this.joinedAt / 1000)),
      joinedAtMs: BigInt(this.joinedAt),
      version: this.version,
      permission: new ParticipantPermission({
        canSubscribe: this.grant.canSubscribe,
        canPublish: this.grant.canPublish,
        canPublishData: true,
      }),
      isPublisher: this.isPublisher(),
      clientProtocol: this.clientProtocol,
    });
  }

  isPublisher() {
    for (const track of this.published.values()) if (track.mid !== null) return true;
    return false;
  }

  send(message) {
    if (!this.ws || this.ws.readyState !== 1) return;
    const bytes = new SignalResponse({ message }).toBinary();
    this.ws.send(bytes);
  }

  // Candidates gathered while a description is being made wait until it has
  // been sent: after an ICE restart, a candidate with the new credentials that
  // arrives before the description carrying them is refused by the browser.
  sendCandidate(candidate, target) {
    if (!candidate) return;
    const held = this.heldCandidates.get(target);
    if (held) {
      held.push(candidate);
      return;
    }
    const init = typeof candidate.toJSON === 'function' ? candidate.toJSON() : candidate;
    this.send({ case: 'trickle', value: new TrickleRequest({ candidateInit: JSON.stringify(init), target }) });
  }

  joinResponse() {
    return new JoinResponse({
      room: this.room.info(),
      participant: this.info(),
      otherParticipants: this.room.others(this).map((p) => p.info()),
      serverVersion: SERVER_VERSION,
      iceServers: this.server.iceServers(),
      subscriberPrimary: false,
      pingInterval: PING_INTERVAL_S,
      pingTimeout: PING_TIMEOUT_S,
      serverInfo: serverInfo(),
      clientConfiguration: new ClientConfiguration({}),
      enabledPublishCodecs: publishCodecs(),
    });
  }

  attach(ws) {
    this.ws = ws;
    this.lastMessageAt = Date.now();
    clearTimeout(this.resumeTimer);
    this.resumeTimer = null;
  }

  // The signalling socket went away without a leave: keep the media for a
  // while so that the client can resume.
  detach(ws) {
    if (this.ws !== ws || this.closed) return;
    this.ws = null;
    this.resumeTimer = setTimeout(() => this.room.remove(this, 'resume window over'), this.server.limits.resumeWindowMs);
    this.resumeTimer.unref?.();
  }

  resume(ws) {
    this.attach(ws);
    this.send({ case: 'reconnect', value: new ReconnectResponse({ iceServers: this.server.iceServers(), clientConfiguration: new ClientConfiguration({}), serverInfo: serverInfo() }) });
    // Catch up on what happened while the socket was down.
    const others = this.room.others(this).map((p) => p.info());
    if (others.length) this.send({ case: 'update', value: new ParticipantUpdate({ participants: others }) });
    if (this.awaitingAnswer && this.lastOffer) this.send({ case: 'offer', value: this.lastOffer });
  }

  async handle(request) {
    this.lastMessageAt = Date.now();
    const { case: kind, value } = request.message;
    switch (kind) {
      case 'offer': return this.onPublisherOffer(value);
      case 'answer': return this.onSubscriberAnswer(value);
      case 'trickle': return this.onTrickle(value);
      case 'addTrack': return this.onAddTrack(value);
      case 'mute': return this.onMute(value);
      case 'trackSetting': return this.onTrackSetting(value);
      case 'leave': return this.room.remove(this, 'left');
      case 'ping': return this.send({ case: 'pong', value: BigInt(Date.now()) });
      case 'pingReq': return this.send({ case: 'pongResp', value: new Pong({ lastPingTimestamp: value.timestamp, timestamp: BigInt(Date.now()) }) });
      default: return undefined; // subscription permissions, metadata and the like are not needed here
    }
  }

  checkSdp(description) {
    if (typeof description?.sdp !== 'string' || description.sdp.length === 0) throw new SignalError('empty description');
    if (description.sdp.length > this.server.limits.sdpBytes) throw new SignalError('description too large');
  }

  async onPublisherOffer(offer) {
    this.checkSdp(offer);
    if (offer.type !== 'offer') throw new SignalError('publisher description is not an offer');
    const publishers = this.room.publisherCount();
    await this.publisher.setRemoteDescription({ type: 'offer', sdp: offer.sdp });
    const sections = parseSections(offer.sdp);
    const changed = [];
    for (const track of [...this.published.values()]) {
      if (track.mid === null) continue;
      const section = sections.find((s) => s.mid === track.mid);
      const sending = section && section.port !== 0 && (section.direction === 'sendonly' || section.direction === 'sendrecv');
      if (!sending || section.trackId !== track.cid) {
        this.unpublish(track);
        changed.push(track);
      }
    }
    for (const section of sections) {
      if (section.kind !== 'audio' && section.kind !== 'video') continue;
      if (section.direction !== 'sendonly' && section.direction !== 'sendrecv') continue;
      const pending = section.trackId ? this.pendingAdds.get(section.trackId) : null;
      if (!pending || pending.kind !== section.kind) continue;
      this.pendingAdds.delete(pending.cid);
      pending.mid = section.mid;
      pending.info.mid = section.mid;
      changed.push(pending);
    }
    const bound = this.single ? this.bindReceivingSections(sections) : [];
    this.holdCandidates(SignalTarget.PUBLISHER);
    try {
      const answer = await this.publisher.createAnswer();
      await this.publisher.setLocalDescription(answer);
      let sdp = keepOfferedSections(offer.sdp, this.publisher.localDescription.sdp);
      if (this.single) sdp = onlySpokenFeedback(offer.sdp, sdp);
      const midToTrackId = {};
      if (this.single) {
        this.answeredSending.clear();
        for (const down of this.downTracks.values()) {
          const { mid } = down.transceiver;
          if (mid === null || mid === undefined) continue;
          midToTrackId[mid] = down.published.sid;
          this.answeredSending.add(mid);
        }
      }
      this.send({ case: 'answer', value: new SessionDescription({ type: 'answer', sdp, id: offer.id, midToTrackId }) });
    } finally {
      this.releaseCandidates(SignalTarget.PUBLISHER);
    }
    for (const down of bound) down.requestKeyFrame();
    if (this.single && this.waiting.size > 0) {
      // Still short of sections: ask once more, unless the client ignored the last ask.
      if (this.receiveMids.size >= this.expectedSections) this.askForSections();
      else this.server.log(`${this.identity} added no receiving sections; ${this.waiting.size} tracks wait`);
    }
    if (changed.length) {
      this.version += 1;
      this.room.broadcastUpdate(this);
      for (const track of changed) if (track.mid !== null) this.room.offerTrack(track);
      if (this.room.publisherCount() !== publishers) this.room.broadcastRoomUpdate();
    }
  }

  // Single connection: the client's receiving (recvonly) sections of this offer
  // carry the tracks it subscribes to. A section whose track went away is
  // answered inactive and never used again: Chromium refuses an answer that
  // brings a section back with the sender (and SSRC) it had before. Returns the
  // down tracks bound now.
  bindReceivingSections(sections) {
    if (this.dataChannels.length === 0 && this.publisher.sctpTransport && sections.some((s) => s.kind === 'application')) {
      this.dataChannels = NEGOTIATED_DATA_CHANNELS.map(({ label, ...options }) => {
        const channel = this.publisher.createDataChannel(label, { negotiated: true, ...options });
        channel.onMessage?.subscribe?.(() => undefined);
        return channel;
      });
    }
    this.receiveMids = new Map(sections
      .filter((s) => s.port !== 0 && s.direction === 'recvonly' && (s.kind === 'audio' || s.kind === 'video'))
      .map((s) => [s.mid, s.kind]));
    const inUse = new Set([...this.downTracks.values()].map((down) => down.transceiver));
    const free = [];
    for (const transceiver of this.publisher.getTransceivers()) {
      if (!this.receiveMids.has(transceiver.mid) || inUse.has(transceiver)) continue;
      if (transceiver.direction !== 'recvonly') {
        transceiver.setDirection('recvonly'); // answered inactive
        transceiver.sender.setStreams([]);
        this.retiredMids.add(transceiver.mid);
      }
      if (!this.answeredSending.has(transceiver.mid) && !this.retiredMids.has(transceiver.mid)) free.push(transceiver);
    }
    const bound = [];
    for (const [trackSid, track] of this.waiting) {
      const at = free.findIndex((t) => t.kind === track.kind);
      if (at < 0) continue;
      const [transceiver] = free.splice(at, 1);
      this.waiting.delete(trackSid);
      transceiver.setDirection('sendonly');
      transceiver.sender.setStreams([{ id: `${track.owner.sid}|${track.sid}` }]);
      transceiver.sender.trackId = track.sid;
      bound.push(this.addDownTrack(track, transceiver));
    }
    return bound;
  }

  // Single connection: asks the client for the receiving sections the waiting
  // tracks lack (none when free ones exist: the ask then only makes it offer).
  askForSections() {
    if (this.sectionAsk || this.closed) return;
    this.sectionAsk = setImmediate(() => {
      this.sectionAsk = null;
      if (this.closed || this.waiting.size === 0) return;
      const free = { audio: 0, video: 0 };
      const inUse = new Set([...this.downTracks.values()].map((down) => down.transceiver.mid));
      for (const [mid, kind] of this.receiveMids) {
        if (!inUse.has(mid) && !this.answeredSending.has(mid) && !this.retiredMids.has(mid)) free[kind] += 1;
      }
      const need = { audio: 0, video: 0 };
      for (const track of this.waiting.values()) need[track.kind] += 1;
      const numAudios = Math.max(0, need.audio - free.audio);
      const numVideos = Math.max(0, need.video - free.video);
      this.expectedSections = this.receiveMids.size + numAudios + numVideos;
      this.send({ case: 'mediaSectionsRequirement', value: new MediaSectionsRequirement({ numAudios, numVideos }) });
    });
  }

  addDownTrack(track, transceiver) {
    const down = new DownTrack({ published: track, subscriber: this, transceiver, log: this.server.log });
    track.downTracks.add(down);
    this.downTracks.set(track.sid, down);
    down.select();
    return down;
  }

  onAddTrack(request) {
    if (!this.grant.canPublish) throw new SignalError('not allowed to publish');
    if (typeof request.cid !== 'string' || request.cid.length === 0 || request.cid.length > 128) throw new SignalError('bad track id');
    if (request.type !== TrackType.AUDIO && request.type !== TrackType.VIDEO) throw new SignalError('unsupported track type');
    if (!this.pendingAdds.has(request.cid) && this.published.size >= this.server.limits.tracksPerParticipant) {
      throw new SignalError('too many tracks');
    }
    let track = this.pendingAdds.get(request.cid);
    if (!track) {
      track = new PublishedTrack(this, request, sid('TR'));
      this.pendingAdds.set(request.cid, track);
      this.published.set(track.sid, track);
    }
    this.send({ case: 'trackPublished', value: new TrackPublishedResponse({ cid: request.cid, track: track.info }) });
  }

  unpublish(track) {
    this.published.delete(track.sid);
    this.pendingAdds.delete(track.cid);
    track.mid = null;
    for (const other of this.room.participants.values()) other.waiting.delete(track.sid);
    for (const down of track.downTracks) {
      down.close();
      down.subscriber.downTracks.delete(track.sid);
    }
    track.downTracks.clear();
    this.send({ case: 'trackUnpublished', value: new TrackUnpublishedResponse({ trackSid: track.sid }) });
  }

  onMute({ sid: trackSid, muted }) {
    const track = this.published.get(trackSid);
    if (!track) return;
    if (track.info.muted === !!muted) return;
    track.info.muted = !!muted;
    this.version += 1;
    this.room.broadcastUpdate(this);
  }

  onTrackSetting(setting) {
    for (const trackSid of setting.trackSids.slice(0, 64)) {
      this.downTracks.get(trackSid)?.setRequest(setting);
    }
  }

  async onTrickle(trickle) {
    if (typeof trickle.candidateInit !== 'string' || trickle.candidateInit.length > 4096) throw new SignalError('bad candidate');
    let candidate;
    try {
      candidate = JSON.parse(trickle.candidateInit);
    } catch {
      throw new SignalError('bad candidate');
    }
    if (!candidate || typeof candidate.candidate !== 'string' || candidate.candidate === '') return;
    const pc = trickle.target === SignalTarget.SUBSCRIBER && this.subscriber ? this.subscriber : this.publisher;
    await pc.addIceCandidate(candidate).catch(() => undefined);
  }

  subscribe(track) {
    if (this.closed || !this.autoSubscribe || !this.grant.canSubscribe || this.downTracks.has(track.sid)) return;
    if (this.single) {
      if (this.waiting.has(track.sid)) return;
      this.waiting.set(track.sid, track);
      this.askForSections();
      return;
    }
    const transceiver = this.subscriber.addTransceiver(track.kind, {
      direction: 'sendonly',
      streams: [{ id: `${track.owner.sid}|${track.sid}` }],
    });
    transceiver.sender.trackId = track.sid;
    this.addDownTrack(track, transceiver);
    this.negotiate();
  }

  // The server offers on the receiving connection; one offer at a time.
  negotiate() {
    if (this.awaitingAnswer) {
      this.pendingNegotiation = true;
      return;
    }
    this.awaitingAnswer = true;
    this.negotiating = this.negotiating.then(async () => {
      if (this.closed) return;
      this.holdCandidates(SignalTarget.SUBSCRIBER);
      const offer = await this.subscriber.createOffer();
      await this.subscriber.setLocalDescription(offer);
      const midToTrackId = {};
      for (const down of this.downTracks.values()) {
        if (down.transceiver.mid) midToTrackId[down.transceiver.mid] = down.published.sid;
      }
      this.offerId += 1;
      this.lastOffer = new SessionDescription({
        type: 'offer', sdp: this.subscriber.localDescription.sdp, id: this.offerId, midToTrackId,
      });
      this.send({ case: 'offer', value: this.lastOffer });
      this.releaseCandidates(SignalTarget.SUBSCRIBER);
    }).catch((error) => {
      this.releaseCandidates(SignalTarget.SUBSCRIBER);
      this.awaitingAnswer = false;
      this.server.log(`subscriber offer for ${this.identity} failed: ${error.message}`);
    });
  }

  async onSubscriberAnswer(answer) {
    this.checkSdp(answer);
    if (this.single || answer.type !== 'answer' || !this.awaitingAnswer) return;
    if (answer.id && answer.id !== this.offerId) return;
    await this.negotiating;
    await this.subscriber.setRemoteDescription({ type: 'answer', sdp: answer.sdp });
    this.awaitingAnswer = false;
    for (const down of this.downTracks.values()) down.requestKeyFrame();
    if (this.pendingNegotiation) {
      this.pendingNegotiation = false;
      this.negotiate();
    }
  }

  // Resolves once both peer connections and their sockets are closed.
  close() {
    if (this.closing) return this.closing;
    this.closed = true;
    clearTimeout(this.resumeTimer);
    clearImmediate(this.sectionAsk);
    this.waiting.clear();
    for (const track of this.published.values()) {
      for (const other of this.room.participants.values()) other.waiting.delete(track.sid);
      for (const down of track.downTracks) {
        down.close();
        down.subscriber.downTracks.delete(track.sid);
      }
    }
    for (const down of this.downTracks.values()) {
      down.close();
      down.published.downTracks.delete(down);
    }
    this.downTracks.clear();
    this.closing = Promise.all([closePeer(this.publisher), this.subscriber && closePeer(this.subscriber)]);
    return this.closing;
  }

  snapshot() {
    return {
      identity: this.identity,
      name: this.name,
      sid: this.sid,
      room: this.room.name,
      signalPath: this.signalPath,
      clientProtocol: this.clientProtocol,
      signalConnected: !!this.ws,
      loss: this.loss,
      published: [...this.published.values()].filter((t) => t.mid !== null).map((t) => ({
        sid: t.sid,
        kind: t.kind,
        source: TrackSource[t.info.source]?.toLowerCase() ?? 'unknown',
        muted: t.info.muted,
        layers: t.layers.map((l, i) => (l ? { rid: LAYER_RIDS[i], width: l.width, height: l.height } : null)).filter(Boolean),
        receiving: [...t.lastSeen.keys()],
      })),
      subscriptions: [...this.downTracks.values()].map((d) => ({
        trackSid: d.published.sid,
        publisher: d.published.owner.identity,
        kind: d.kind,
        packetsSent: d.sent,
        packetsDropped: d.dropped,
        ...d.layer(),
      })),
    };
  }
}

class Room {
  constructor(server, name) {
    this.server = server;
    this.name = name;
    this.sid = sid('RM');
    this.createdAt = Date.now();
    this.participants = new Map(); // sid -> Participant
    this.departureTimer = null;
    this.updates = 0;
  }

  info() {
    const departureTimeout = Math.round(this.server.limits.departureTimeoutMs / 1000);
    return new RoomInfo({
      sid: this.sid,
      name: this.name,
      emptyTimeout: EMPTY_TIMEOUT_S,
      departureTimeout,
      maxParticipants: this.server.limits.participantsPerRoom,
      creationTime: BigInt(Math.floor(this.createdAt / 1000)),
      creationTimeMs: BigInt(this.createdAt),
      enabledCodecs: publishCodecs(),
      numParticipants: this.participants.size,
      numPublishers: this.publisherCount(),
      version: new TimedVersion({ unixMicro: BigInt(Date.now()) * 1000n, ticks: this.updates }),
    });
  }

  publisherCount() {
    let count = 0;
    for (const p of this.participants.values()) if (p.isPublisher()) count += 1;
    return count;
  }

  // Everyone present learns the new counts (a participant who joined or left, a
  // first or last published track).
  broadcastRoomUpdate() {
    this.updates += 1;
    const update = new RoomUpdate({ room: this.info() });
    for (const p of this.participants.values()) p.send({ case: 'roomUpdate', value: update });
  }

  // An empty room stays for the departure timeout, so that a rejoin finds it.
  scheduleDeparture() {
    clearTimeout(this.departureTimer);
    this.departureTimer = setTimeout(() => this.closeIfEmpty(), this.server.limits.departureTimeoutMs);
    this.departureTimer.unref?.();
  }

  closeIfEmpty() {
    if (this.participants.size > 0) return false;
    clearTimeout(this.departureTimer);
    this.departureTimer = null;
    if (this.server.rooms.get(this.name) === this) this.server.rooms.delete(this.name);
    return true;
  }

  others(participant) {
    return [...this.participants.values()].filter((p) => p !== participant);
  }

  broadcastUpdate(participant, state) {
    const update = new ParticipantUpdate({ participants: [participant.info(state)] });
    for (const other of this.participants.values()) other.send({ case: 'update', value: update });
  }

  offerTrack(track) {
    for (const other of this.others(track.owner)) other.subscribe(track);
  }

  add(participant) {
    // A second connection of the same identity replaces the first (added
    // first, so that the room never looks empty in between).
    clearTimeout(this.departureTimer);
    this.departureTimer = null;
    this.participants.set(participant.sid, participant);
    for (const existing of [...this.participants.values()]) {
      if (existing !== participant && existing.identity === participant.identity) {
        existing.send({ case: 'leave', value: new LeaveRequest({ canReconnect: false, reason: DisconnectReason.DUPLICATE_IDENTITY, action: LeaveRequest_Action.DISCONNECT }) });
        this.remove(existing, 'duplicate identity');
      }
    }
    participant.send({ case: 'join', value: participant.joinResponse() });
    this.broadcastUpdate(participant);
    this.broadcastRoomUpdate();
    for (const other of this.others(participant)) {
      for (const track of other.published.values()) if (track.mid !== null) participant.subscribe(track);
    }
  }

  remove(participant, why) {
    if (!this.participants.has(participant.sid)) return;
    this.participants.delete(participant.sid);
    participant.version += 1;
    const gone = new ParticipantUpdate({ participants: [participant.info(ParticipantInfo_State.DISCONNECTED)] });
    this.server.closing(participant.close());
    try {
      participant.ws?.close(1000, why);
    } catch {
      // already closing
    }
    for (const other of this.participants.values()) other.send({ case: 'update', value: gone });
    this.server.log(`${participant.identity} left ${this.name}: ${why}`);
    if (this.participants.size === 0) this.scheduleDeparture();
    else this.broadcastRoomUpdate();
  }
}

export class MediaServerCore {
  /**
   * `turn`: { urls, secret } of a TURN server sharing that secret (coturn's
   * REST-API style); every join and resume answer then carries it with a
   * credential of its own that expires by itself. The secret stays here.
   */
  constructor({ apiKey, secret, limits = {}, log = () => undefined, turn = null }) {
    this.apiKey = apiKey;
    this.secret = secret;
    this.turn = turn;
    this.limits = { ...DEFAULT_LIMITS, ...limits };
    this.log = log;
    this.rooms = new Map();
    this.sockets = new Set();
    this.pendingCloses = new Set();
  }

  iceServers() {
    return iceServersWithTurn([], this.turn).map(({ urls, username, credential }) => new ICEServer({
      urls: Array.isArray(urls) ? urls : [urls], username, credential,
    }));
  }

  // Keeps a participant's close until it has ended, so that stopping can wait for it.
  closing(promise) {
    const settled = promise.catch((error) => this.log(`closing a participant failed: ${error.message}`));
    this.pendingCloses.add(settled);
    settled.then(() => this.pendingCloses.delete(settled));
  }

  // Accepts a verified grant on a new signalling socket; returns the participant.
  connect(ws, grant, params) {
    let room = this.rooms.get(grant.room);
    if (params.reconnect && params.sid) {
      const existing = room?.participants.get(params.sid);
      if (existing && existing.identity === grant.identity && !existing.closed) {
        existing.resume(ws);
        return existing;
      }
      // Nothing to resume: the client starts over with a full join.
      ws.send(new SignalResponse({ message: { case: 'leave', value: new LeaveRequest({ canReconnect: true, reason: DisconnectReason.STATE_MISMATCH, action: LeaveRequest_Action.RECONNECT }) } }).toBinary());
      ws.close(1000, 'nothing to resume');
      return null;
    }
    if (!room) {
      // Rooms kept only for their departure timeout make way for a new one.
      if (this.rooms.size >= this.limits.rooms) [...this.rooms.values()].find((r) => r.closeIfEmpty());
      if (this.rooms.size >= this.limits.rooms) throw new SignalError('too many rooms');
      room = new Room(this, grant.room);
      this.rooms.set(grant.room, room);
    }
    const sameIdentity = [...room.participants.values()].some((p) => p.identity === grant.identity);
    if (!sameIdentity && room.participants.size >= this.limits.participantsPerRoom) {
      room.closeIfEmpty();
      throw new SignalError('room is full');
    }
    const participant = new Participant(room, grant, ws, {
      autoSubscribe: params.autoSubscribe, single: params.single === true, clientInfo: params.clientInfo,
    });
    room.add(participant);
    return participant;
  }

  decode(data, isBinary) {
    if (isBinary) return SignalRequest.fromBinary(new Uint8Array(data));
    return SignalRequest.fromJsonString(data.toString('utf8'), { ignoreUnknownFields: true });
  }

  participants() {
    return [...this.rooms.values()].flatMap((room) => [...room.participants.values()]);
  }

  // Finds participants by identity, by the text before the identity's colon or by name.
  find(who) {
    return this.participants().filter((p) => p.identity === who || p.identity.split(':')[0] === who || p.name === who);
  }

  // Removes everyone; resolves once every peer connection, also those of
  // participants who left before, is closed.
  async close() {
    for (const room of [...this.rooms.values()]) {
      for (const participant of [...room.participants.values()]) room.remove(participant, 'server stopping');
      room.closeIfEmpty();
    }
    await Promise.all([...this.pendingCloses]);
  }
}
