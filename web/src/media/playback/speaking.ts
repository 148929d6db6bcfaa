// The speaking detector: whether a voice was heard in a stream within the last
// quarter second, from the loudness of an analyser over the shared context.

import { acquireAudioContext, releaseAudioContext, type AudioContextLike } from "./sharedAudio";

export const SPEAKING_POLL_MS = 50;
export const SPEAKING_HOLD_MS = 250;
export const SPEAKING_START_LEVEL = 0.02;
export const SPEAKING_KEEP_LEVEL = 0.012;

/** Root mean square of time-domain samples. */
export function rootMeanSquare(samples: Float32Array): number {
  if (samples.length === 0) return 0;
  let sum = 0;
  for (const sample of samples) sum += sample * sample;
  return Math.sqrt(sum / samples.length);
}

/** Whether a level counts as voice: a lower bar keeps a voice that is already speaking. */
export function isVoice(level: number, speaking: boolean): boolean {
  return level >= (speaking ? SPEAKING_KEEP_LEVEL : SPEAKING_START_LEVEL);
}

// One timer polls every watched stream: a call with several people costs one
// timer task a period, and the changes of one period reach the screen together.
const polls = new Set<() => void>();
let ticker: ReturnType<typeof setInterval> | null = null;

function startPolling(poll: () => void): void {
  polls.add(poll);
  ticker ??= setInterval(() => {
    for (const each of [...polls]) each();
  }, SPEAKING_POLL_MS);
}

function stopPolling(poll: () => void): void {
  polls.delete(poll);
  if (polls.size > 0 || ticker === null) return;
  clearInterval(ticker);
  ticker = null;
}

/** Watches `stream`; calls `onChange` when speaking starts or stops. Returns the stop. */
export function watchSpeaking(
  stream: MediaStream,
  onChange: (speaking: boolean) => void,
  now: () => number = () => performance.now(),
  acquire: () => AudioContextLike = acquireAudioContext,
): () => void {
  if (stream.getAudioTracks().length === 0) return () => undefined;
  let context;
  try {
    context = acquire();
  } catch {
    return () => undefined;
  }
  let source: MediaStreamAudioSourceNode;
  let analyser: AnalyserNode;
  try {
    source = context.createMediaStreamSource(stream);
    analyser = context.createAnalyser();
    analyser.fftSize = 1024;
    source.connect(analyser);
  } catch {
    releaseAudioContext();
    return () => undefined;
  }
  const samples = new Float32Array(analyser.fftSize);
  let speaking = false;
  let heardAt = Number.NEGATIVE_INFINITY;
  const shared = context;
  const poll = () => {
    const live = stream.getAudioTracks().some((track) => track.readyState === "live" && track.enabled && !track.muted);
    if (shared.state === "running" && live) {
      analyser.getFloatTimeDomainData(samples);
      if (isVoice(rootMeanSquare(samples), speaking)) heardAt = now();
    }
    const next = now() - heardAt <= SPEAKING_HOLD_MS;
    if (next !== speaking) {
      speaking = next;
      onChange(speaking);
    }
  };
  poll();
  startPolling(poll);
  return () => {
    stopPolling(poll);
    try {
      source.disconnect();
      analyser.disconnect();
    } catch {
      // Already disconnected.
    }
    releaseAudioContext();
  };
}
