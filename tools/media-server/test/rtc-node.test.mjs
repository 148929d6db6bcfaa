// A client not written for this server: LiveKit's Node SDK on its Rust core
// (@livekit/rtc-node) joins directly, as it would join a LiveKit server. One
// participant publishes a generated tone, the other hears it; a bad token is
// refused.
import assert from 'node:assert/strict';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { grant, startTestServer } from './helpers.mjs';
import { toneFrames, toneLevel } from './tone.mjs';

const TONE_HZ = 440;
let media;
let certDir;
let lk;

before(async () => {
  media = await startTestServer();
  // The Rust core trusts the system's roots: the server's own certificate is
  // made the only one for this process, as a strict client is told to trust it.
  certDir = await mkdtemp(join(tmpdir(), 'qm-rtc-node-'));
  await writeFile(join(certDir, 'cert.pem'), media.cert);
  process.env.SSL_CERT_FILE = join(certDir, 'cert.pem');
  process.env.SSL_CERT_DIR = certDir;
  lk = await import('@livekit/rtc-node');
});

after(async () => {
  await lk?.dispose();
  await media?.stop();
  await rm(certDir, { recursive: true, force: true });
  if (process.env.QM_DEBUG) console.log(media?.logs.join('\n'));
});

async function waitFor(check, what, ms = 60_000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

test('two rtc-node participants join; one hears the tone the other publishes', { timeout: 240_000 }, async () => {
  const { AudioSource, AudioStream, LocalAudioTrack, Room, RoomEvent, TrackKind, TrackPublishOptions, TrackSource } = lk;
  const speaker = new Room();
  const listener = new Room();
  const source = new AudioSource(48_000, 1);
  let feeding = true;
  let stream = null;
  try {
    await speaker.connect(media.url, grant({ peerId: 'tone', name: 'Тон', roomId: 'rtc-node' }), { autoSubscribe: true, dynacast: false });
    const heard = new Promise((resolve) => {
      listener.on(RoomEvent.TrackSubscribed, (track, publication, participant) => {
        if (track.kind === TrackKind.KIND_AUDIO) resolve({ track, identity: participant.identity });
      });
    });
    await listener.connect(media.url, grant({ peerId: 'ear', name: 'Ухо', roomId: 'rtc-node' }), { autoSubscribe: true, dynacast: false });

    const track = LocalAudioTrack.createAudioTrack('quillmoor-audio', source);
    const options = new TrackPublishOptions();
    options.source = TrackSource.SOURCE_MICROPHONE;
    await speaker.localParticipant.publishTrack(track, options);
    // Real time: captureFrame waits while its queue is full.
    (async () => {
      for (const frame of toneFrames(lk, TONE_HZ, 48_000)) {
        if (!feeding) break;
        await source.captureFrame(frame);
      }
    })().catch(() => undefined);

    const { track: remote, identity } = await waitFor(() => heard, 'the tone track on the listener');
    assert.match(identity, /^tone:/);
    stream = new AudioStream(remote, 48_000, 1);
    // The tone is there once a full second of what arrives is mostly that tone.
    let best = { rms: 0, share: 0 };
    const deadline = Date.now() + 60_000;
    let window = [];
    for await (const frame of stream) {
      window.push(...frame.data);
      if (window.length >= 48_000) {
        const level = toneLevel(Int16Array.from(window), 48_000, TONE_HZ);
        if (level.share > best.share) best = level;
        window = [];
        if (best.rms > 500 && best.share > 0.5) break;
      }
      if (Date.now() > deadline) break;
    }
    assert.ok(best.rms > 500 && best.share > 0.5, `the ${TONE_HZ} Hz tone is heard: ${JSON.stringify(best)}`);

    // Both went through this server, each on the path it asked for first.
    const present = media.layers().filter((p) => p.room === 'quillmoor-rtc-node');
    assert.deepEqual(present.map((p) => p.identity.split(':')[0]).sort(), ['ear', 'tone']);
    for (const p of present) assert.equal(p.signalPath, '/rtc/v1', `${p.identity} joined on /rtc/v1`);
    const ear = present.find((p) => p.identity.startsWith('ear:'));
    assert.ok(ear.subscriptions.find((s) => s.kind === 'audio')?.packetsSent > 0, 'the tone was forwarded to the listener');
  } finally {
    feeding = false;
    await stream?.cancel?.().catch(() => undefined);
    await source.close().catch(() => undefined);
    await listener.disconnect().catch(() => undefined);
    await speaker.disconnect().catch(() => undefined);
  }
});

test('rtc-node is refused with a token of another secret or with a broken signature', { timeout: 120_000 }, async () => {
  for (const [what, token] of [
    ['another secret', grant({ peerId: 'bad', roomId: 'rtc-node-bad', secret: 'not-the-secret' })],
    ['cut short', grant({ peerId: 'bad', roomId: 'rtc-node-bad' }).slice(0, -4)],
  ]) {
    const room = new lk.Room();
    await assert.rejects(room.connect(media.url, token, { autoSubscribe: true, dynacast: false }), `a token of ${what} is refused`);
    await room.disconnect().catch(() => undefined);
  }
  assert.equal(media.layers().filter((p) => p.room === 'quillmoor-rtc-node-bad').length, 0);
});
