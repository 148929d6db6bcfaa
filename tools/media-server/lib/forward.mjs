// RTP forwarding from one published track to one subscriber: layer choice,
// keyframe-aligned layer switches, injected downlink loss.

export const LAYER_RIDS = ['q', 'h', 'f']; // low, medium, high as the client names them
const PLI_RETRY_MS = 500;
const PLI_MIN_INTERVAL_MS = 250;
const LAYER_STALE_MS = 2000;
const LOSS_WINDOW = 2; // consecutive lossy receiver reports before the server steps down
const LOSS_STEP_DOWN = 0.1;
const LOSS_HOLD_MS = 10_000;

// VP8 payload descriptor (RFC 7741): true for the first packet of a key frame.
export function isVp8KeyFrame(payload) {
  if (!payload || payload.length < 1) return false;
  let i = 0;
  const b0 = payload[i++];
  const extended = (b0 & 0x80) !== 0;
  const start = (b0 & 0x10) !== 0;
  const partition = b0 & 0x07;
  if (!start || partition !== 0) return false;
  if (extended) {
    if (i >= payload.length) return false;
    const x = payload[i++];
    if (x & 0x80) {
      if (i >= payload.length) return false;
      i += (payload[i] & 0x80) ? 2 : 1;
    }
    if (x & 0x40) i += 1;
    if (x & 0x30) i += 1;
  }
  if (i >= payload.length) return false;
  return (payload[i] & 0x01) === 0;
}

// Picks a rid for a subscriber: the smallest fresh layer whose short side
// reaches the requested one (or the largest fresh layer), never above `cap`.
export function chooseLayer(layers, fresh, request, capIndex = 2) {
  const available = LAYER_RIDS
    .map((rid, index) => ({ rid, index, layer: layers[index] }))
    .filter(({ rid, index }) => fresh.has(rid) && index <= capIndex);
  if (available.length === 0) {
    // Nothing allowed is flowing: take the lowest flowing layer at all.
    const lowest = LAYER_RIDS.find((rid) => fresh.has(rid));
    return lowest ?? null;
  }
  if (request.quality !== undefined && request.width === undefined) {
    const wanted = available.filter(({ index }) => index <= request.quality);
    return (wanted.at(-1) ?? available[0]).rid;
  }
  const want = Math.min(request.width ?? Infinity, request.height ?? Infinity);
  if (!Number.isFinite(want)) return available.at(-1).rid;
  for (const entry of available) {
    const l = entry.layer;
    if (!l || !l.width || !l.height) continue;
    if (Math.min(l.width, l.height) >= want * 0.95) return entry.rid;
  }
  return available.at(-1).rid;
}

export class DownTrack {
  constructor({ published, subscriber, transceiver, log }) {
    this.published = published;
    this.subscriber = subscriber;
    this.transceiver = transceiver;
    this.sender = transceiver.sender;
    this.log = log;
    this.closed = false;
    this.disabled = false;
    this.request = {}; // width/height or quality from the subscriber
    this.currentRid = null; // what is being forwarded now
    this.targetRid = null; // what we want to forward
    this.lossCapIndex = 2; // the server's own bandwidth view
    this.lossCapUntil = 0;
    this.lossyReports = 0;
    this.remb = 0;
    this.lastPli = 0;
    this.pliTimer = null;
    this.sent = 0;
    this.dropped = 0;
    this.sender.onPictureLossIndication.subscribe(() => this.requestKeyFrame());
    this.sender.onRtcp.subscribe((packet) => this.onRtcp(packet));
  }

  get kind() {
    return this.published.kind;
  }

  onRtcp(packet) {
    if (packet.type === 201 && Array.isArray(packet.reports)) { // receiver report
      for (const report of packet.reports) {
        if (report.ssrc !== this.sender.ssrc) continue;
        const fraction = report.fractionLost / 256;
        this.lossyReports = fraction > LOSS_STEP_DOWN ? this.lossyReports + 1 : 0;
        if (this.lossyReports >= LOSS_WINDOW && this.kind === 'video') {
          this.lossyReports = 0;
          const from = this.currentRid ? LAYER_RIDS.indexOf(this.currentRid) : 2;
          this.lossCapIndex = Math.max(0, Math.min(this.lossCapIndex, from) - 1);
          this.lossCapUntil = Date.now() + LOSS_HOLD_MS;
          this.select();
        }
      }
    }
    const remb = this.sender.receiverEstimatedMaxBitrate;
    if (typeof remb === 'bigint' ? remb > 0n : remb > 0) this.remb = Number(remb);
    // Feedback arrives about once a second: a good time to revisit the choice
    // as the estimate grows or a loss hold runs out.
    this.select();
  }

  // The server's own cap: lossy receiver reports hold a lower layer for a while,
  // and the receiver's bandwidth estimate excludes layers it cannot carry.
  capIndex() {
    let cap = 2;
    if (Date.now() < this.lossCapUntil) cap = this.lossCapIndex;
    else this.lossCapIndex = 2;
    if (this.remb > 0) {
      while (cap > 0) {
        const bitrate = this.published.layerBitrate(LAYER_RIDS[cap]);
        if (!bitrate || bitrate <= this.remb) break;
        cap -= 1;
      }
    }
    return cap;
  }

  setRequest({ disabled, width, height, quality }) {
    this.disabled = !!disabled;
    this.request = {};
    if (width > 0 && height > 0) {
      this.request.width = width;
      this.request.height = height;
    } else if (quality !== undefined) {
      this.request.quality = quality;
    }
    this.select();
  }

  select() {
    if (this.closed) return;
    if (this.kind !== 'video' || !this.published.simulcast) {
      this.targetRid = this.published.defaultRid();
      return;
    }
    const fresh = this.published.freshRids(LAYER_STALE_MS);
    const rid = chooseLayer(this.published.layers, fresh, this.request, this.capIndex());
    if (rid !== null && rid !== this.targetRid) {
      this.targetRid = rid;
      if (rid !== this.currentRid) this.requestKeyFrame();
    }
  }

  requestKeyFrame() {
    if (this.kind !== 'video' || this.closed) return;
    const rid = this.targetRid ?? this.currentRid;
    if (rid === null) return;
    const now = Date.now();
    if (now - this.lastPli >= PLI_MIN_INTERVAL_MS) {
      this.lastPli = now;
      this.published.requestKeyFrame(rid);
    }
    // Retry until the switch has happened: the first request may be lost.
    clearTimeout(this.pliTimer);
    this.pliTimer = setTimeout(() => {
      this.pliTimer = null;
      if (!this.closed && this.targetRid !== null && this.targetRid !== this.currentRid) this.requestKeyFrame();
    }, PLI_RETRY_MS);
  }

  // Called for every packet of the published track.
  onPacket(rid, rtp) {
    if (this.closed || this.disabled) return;
    if (this.targetRid === null) this.select();
    if (rid !== this.currentRid) {
      if (rid !== this.targetRid) return;
      if (this.kind === 'video' && !isVp8KeyFrame(rtp.payload)) {
        if (this.currentRid === null || !this.published.freshRids(LAYER_STALE_MS).has(this.currentRid)) {
          this.requestKeyFrame();
        }
        return;
      }
      // Switch on a key frame; sequence numbers and timestamps stay continuous.
      if (this.currentRid !== null) this.sender.replaceRTP(rtp.header, true);
      this.currentRid = rid;
      clearTimeout(this.pliTimer);
      this.pliTimer = null;
    }
    if (this.subscriber.loss > 0 && Math.random() < this.subscriber.loss) {
      this.dropped += 1;
      return;
    }
    this.sent += 1;
    this.sender.sendRtp(rtp).catch(() => undefined);
  }

  layer() {
    const index = LAYER_RIDS.indexOf(this.currentRid);
    const layer = this.published.simulcast && index >= 0 ? this.published.layers[index] : null;
    return {
      rid: this.currentRid,
      target: this.targetRid,
      width: layer?.width ?? 0,
      height: layer?.height ?? 0,
      disabled: this.disabled,
      request: { ...this.request },
      // The server's own view: the receiver's estimate and the layer bitrates.
      remb: this.remb,
      lossCap: Date.now() < this.lossCapUntil ? LAYER_RIDS[this.lossCapIndex] : null,
      layerBitrates: Object.fromEntries(LAYER_RIDS.map((rid) => [rid, Math.round(this.published.layerBitrate(rid))])),
    };
  }

  close() {
    this.closed = true;
    clearTimeout(this.pliTimer);
  }
}
