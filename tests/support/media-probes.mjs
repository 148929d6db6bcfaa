// Probes of the media a page receives, shared by the web client's browser tests
// and the end-to-end tests of the executable. Each probe runs inside the page:
// hand it to Playwright's `page.evaluate(probe, argument)`, or turn it into an
// expression for a raw DevTools session with `inPage(probe, argument)`. The
// probes are self-contained: they use nothing but their argument and the page.

/** An expression that runs `probe(argument)` in a page. */
export const inPage = (probe, argument) => `(${probe})(${JSON.stringify(argument ?? null)})`;

/**
 * The loudest RMS level, over blocks of 1 024 samples, of the stream played by
 * the element `selector` during `ms` of audio, or -1 while the element has no
 * stream. Every sample is looked at, so a short beep between two looks cannot
 * be missed. The page keeps one context for its probes: opening an audio output
 * for every probe is slow on a busy machine. Gives up after three times `ms`
 * of waiting for the audio clock (see `describeReception`).
 */
export async function voiceLevel({ selector, ms = 1500 }) {
  const element = document.querySelector(selector);
  if (!element?.srcObject) return -1;
  if (!window.__voiceProbeContext) {
    Object.defineProperty(window, "__voiceProbeContext", { value: new AudioContext() });
  }
  const context = window.__voiceProbeContext;
  if (context.state !== "running") await context.resume();
  const source = context.createMediaStreamSource(element.srcObject);
  const processor = context.createScriptProcessor(1024, 1, 1);
  // A script processor runs only while connected onward; this keeps it silent.
  const silent = context.createGain();
  silent.gain.value = 0;
  let loudest = 0;
  let heardSeconds = 0;
  await new Promise((resolve) => {
    const timer = setTimeout(resolve, ms * 3);
    processor.onaudioprocess = (event) => {
      const samples = event.inputBuffer.getChannelData(0);
      let sum = 0;
      for (const sample of samples) sum += sample * sample;
      loudest = Math.max(loudest, Math.sqrt(sum / samples.length));
      heardSeconds += event.inputBuffer.duration;
      if (heardSeconds * 1000 >= ms) {
        clearTimeout(timer);
        resolve();
      }
    };
    source.connect(processor);
    processor.connect(silent);
    silent.connect(context.destination);
  });
  processor.onaudioprocess = null;
  source.disconnect();
  processor.disconnect();
  silent.disconnect();
  return loudest;
}

/** Received audio bytes of every open peer connection in `window.__connections`. */
export async function inboundAudioBytes() {
  const totals = [];
  for (const connection of window.__connections) {
    if (connection.connectionState === "closed") continue;
    let bytes = 0;
    for (const report of (await connection.getStats()).values()) {
      if (report.type === "inbound-rtp" && report.kind === "audio") bytes += report.bytesReceived ?? 0;
    }
    totals.push(bytes);
  }
  return totals;
}

/** Frames the video element `selector` has shown so far, or -1 while it shows no picture. */
export function shownFrames(selector) {
  const video = document.querySelector(selector);
  return video && video.videoWidth > 0 ? video.getVideoPlaybackQuality().totalVideoFrames : -1;
}

/**
 * How the element `selector` receives its sound, in one line for failure
 * messages: the probes' audio clock, the element and the track it plays, and
 * per open connection its transceivers (mid, direction/current direction, the
 * received track, what is sent) and the audio received per stream (bytes and
 * energy).
 */
export async function describeReception(selector) {
  const trackState = (track) => `${track.kind} ${track.readyState}${track.muted ? " muted" : ""}${track.enabled ? "" : " disabled"}`;
  const element = document.querySelector(selector);
  const played = element?.srcObject?.getTracks?.()[0] ?? null;
  const clock = window.__voiceProbeContext;
  const parts = [
    `clock ${clock ? `${clock.state} ${clock.currentTime.toFixed(1)} s` : "none"}`,
    `element ${element ? `${element.paused ? "paused" : "playing"}${element.muted ? " muted" : ""} volume ${element.volume}` : "none"}`,
    `plays ${played ? trackState(played) : "nothing"}`,
  ];
  for (const connection of window.__connections) {
    if (connection.connectionState === "closed") continue;
    const inbound = [];
    for (const report of (await connection.getStats()).values()) {
      if (report.type === "inbound-rtp" && report.kind === "audio") {
        inbound.push(`${report.mid ?? report.trackIdentifier?.slice(0, 8) ?? report.id}: ${report.bytesReceived} B e=${(report.totalAudioEnergy ?? 0).toFixed(4)}`);
      }
    }
    const transceivers = connection.getTransceivers().map(({ mid, direction, currentDirection, receiver, sender }) =>
      `${mid} ${direction}/${currentDirection} gets ${trackState(receiver.track)} sends ${sender.track ? trackState(sender.track) : "-"}`);
    parts.push(`${connection.connectionState} [${transceivers.join("; ")}] in {${inbound.join(", ")}}`);
  }
  return parts.join(" | ");
}

/**
 * What a page sends of its voice, in one line for failure messages: per open
 * connection the audio bytes sent and the energy of the microphone's source.
 */
export async function describeSending() {
  const parts = [];
  for (const connection of window.__connections) {
    if (connection.connectionState === "closed") continue;
    const sent = [];
    for (const report of (await connection.getStats()).values()) {
      if (report.type === "outbound-rtp" && report.kind === "audio") sent.push(`out ${report.bytesSent} B`);
      if (report.type === "media-source" && report.kind === "audio") {
        sent.push(`source e=${(report.totalAudioEnergy ?? 0).toFixed(4)} level ${report.audioLevel ?? "?"}`);
      }
    }
    parts.push(`${connection.connectionState} {${sent.join(", ")}}`);
  }
  return parts.join(" | ") || "no connection";
}
