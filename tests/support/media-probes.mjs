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
 * How the element `selector` receives its sound, for failure messages: the
 * probes' audio clock, the element and the track it plays, and per open
 * connection each transceiver (mid, directions, tracks) and the audio received.
 */
export async function describeReception(selector) {
  const element = document.querySelector(selector);
  const played = element?.srcObject?.getTracks?.()[0] ?? null;
  const connections = [];
  for (const connection of window.__connections) {
    if (connection.connectionState === "closed") continue;
    const inbound = {};
    for (const report of (await connection.getStats()).values()) {
      if (report.type === "inbound-rtp" && report.kind === "audio") {
        inbound[report.mid ?? report.trackIdentifier ?? report.id] = {
          bytes: report.bytesReceived, energy: report.totalAudioEnergy, level: report.audioLevel,
        };
      }
    }
    connections.push({
      state: connection.connectionState,
      transceivers: connection.getTransceivers().map(({ mid, direction, currentDirection, receiver, sender }) =>
        `mid ${mid} ${direction}/${currentDirection}: receives ${receiver.track.kind} ${receiver.track.id.slice(0, 8)}`
        + ` ${receiver.track.readyState}${receiver.track.muted ? " muted" : ""},`
        + ` sends ${sender.track ? `${sender.track.kind} ${sender.track.readyState}` : "nothing"}`),
      inbound,
    });
  }
  const clock = window.__voiceProbeContext;
  return {
    probeClock: clock ? `${clock.state} at ${clock.currentTime.toFixed(1)} s` : null,
    played: played ? `${played.kind} ${played.id.slice(0, 8)} ${played.readyState}${played.muted ? " muted" : ""}` : null,
    element: element ? `${element.paused ? "paused" : "playing"}${element.muted ? " muted" : ""} volume ${element.volume}` : null,
    connections,
  };
}
