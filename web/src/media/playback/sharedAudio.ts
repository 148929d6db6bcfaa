// One audio context for every analysis on the page, created on first use and
// closed when its last user lets go. Browsers suspend a context that started
// without a user gesture, so while it exists any press, key or visibility
// change resumes it.

export interface AudioContextLike {
  readonly state: string;
  resume(): Promise<void>;
  close(): Promise<void>;
  createAnalyser(): AnalyserNode;
  createMediaStreamSource(stream: MediaStream): MediaStreamAudioSourceNode;
}

let context: AudioContextLike | null = null;
let users = 0;
const RESUME_EVENTS = ["pointerdown", "keydown", "visibilitychange"] as const;

function resume(): void {
  if (context?.state === "suspended") context.resume().catch(() => undefined);
}

// Nothing is played through it, so a long render buffer suits it: the analysers
// read the same samples with fewer wake-ups. It runs at the rate of what it
// analyses (microphones and received voice arrive at 48 kHz), so no source is
// resampled on the way in; on an output device at another rate only the silent
// output is, once, instead of once per watched stream.
function createAnalysisContext(): AudioContextLike {
  return new AudioContext({ latencyHint: "playback", sampleRate: 48000 });
}

/** Takes the shared context; throws when the browser offers none. */
export function acquireAudioContext(create: () => AudioContextLike = createAnalysisContext): AudioContextLike {
  if (!context) {
    context = create();
    for (const event of RESUME_EVENTS) document.addEventListener(event, resume, true);
  }
  users += 1;
  resume();
  return context;
}

export function releaseAudioContext(): void {
  if (users === 0) return;
  users -= 1;
  if (users > 0 || !context) return;
  for (const event of RESUME_EVENTS) document.removeEventListener(event, resume, true);
  const closing = context;
  context = null;
  closing.close().catch(() => undefined);
}
