// Probes of the media a page receives, shared by the web client's browser tests
// and the end-to-end tests of the executable. Each probe runs inside the page:
// hand it to Playwright's `page.evaluate(probe, argument)`, or turn it into an
// expression for a raw DevTools session with `inPage(probe, argument)`. The
// probes are self-contained: they use nothing but their argument and the page.

/** An expression that runs `probe(argument)` in a page. */
export const inPage = (probe, argument) => `(${probe})(${JSON.stringify(argument ?? null)})`;

/**
 * The loudest RMS level of the stream played by the element `selector` over
 * `ms`, or -1 while the element has no stream.
 */
export async function voiceLevel({ selector, ms = 1500 }) {
  const element = document.querySelector(selector);
  if (!element?.srcObject) return -1;
  const context = new AudioContext();
  await context.resume();
  const analyser = context.createAnalyser();
  analyser.fftSize = 1024;
  context.createMediaStreamSource(element.srcObject).connect(analyser);
  const samples = new Float32Array(analyser.fftSize);
  let loudest = 0;
  const end = performance.now() + ms;
  while (performance.now() < end) {
    await new Promise((resolve) => setTimeout(resolve, 40));
    analyser.getFloatTimeDomainData(samples);
    let sum = 0;
    for (const sample of samples) sum += sample * sample;
    loudest = Math.max(loudest, Math.sqrt(sum / samples.length));
  }
  await context.close();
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
