// A generated tone for @livekit/rtc-node publishers, and its measure on the
// receiving side: the level of the whole and the share of it at the tone.

// Endless 10 ms frames of a sine at `hz` (about -12 dBFS), as AudioFrames of `lk`.
export function* toneFrames(lk, hz, sampleRate, amplitude = 8000) {
  const perFrame = sampleRate / 100;
  let n = 0;
  for (;;) {
    const data = new Int16Array(perFrame);
    for (let i = 0; i < perFrame; i += 1, n += 1) data[i] = Math.round(amplitude * Math.sin((2 * Math.PI * hz * n) / sampleRate));
    yield new lk.AudioFrame(data, sampleRate, 1, perFrame);
  }
}

// Speech-like voice: a few harmonics of a gliding pitch, syllables of sound and
// short pauses, so that a listener's level and the codec's work look like talk.
export function* voiceFrames(lk, sampleRate, amplitude = 6000) {
  const perFrame = sampleRate / 100;
  let n = 0;
  let phase = 0;
  for (;;) {
    const data = new Int16Array(perFrame);
    for (let i = 0; i < perFrame; i += 1, n += 1) {
      const t = n / sampleRate;
      const pitch = 140 + 40 * Math.sin(2 * Math.PI * 0.7 * t);
      phase += (2 * Math.PI * pitch) / sampleRate;
      const syllable = Math.max(0, Math.sin(2 * Math.PI * 3 * t)) * (Math.sin(2 * Math.PI * 0.25 * t) > -0.7 ? 1 : 0);
      const sample = Math.sin(phase) + 0.5 * Math.sin(2 * phase) + 0.25 * Math.sin(3 * phase);
      data[i] = Math.round(amplitude * syllable * sample / 1.75);
    }
    yield new lk.AudioFrame(data, sampleRate, 1, perFrame);
  }
}

// { rms, share }: the RMS of `samples` and the share of their power at `hz`
// (Goertzel), 1 for a pure tone, near 0 for silence or other sounds.
export function toneLevel(samples, sampleRate, hz) {
  let power = 0;
  for (const s of samples) power += s * s;
  if (power === 0) return { rms: 0, share: 0 };
  const k = Math.round((samples.length * hz) / sampleRate);
  const w = (2 * Math.PI * k) / samples.length;
  const coeff = 2 * Math.cos(w);
  let s1 = 0;
  let s2 = 0;
  for (const x of samples) {
    const s0 = x + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const atTone = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  // A pure sine puts N/2 of its power (N·Σx²/2 in Goertzel's scale) in its bin.
  const share = (2 * atTone) / (samples.length * power);
  return { rms: Math.sqrt(power / samples.length), share: Math.min(1, share) };
}
