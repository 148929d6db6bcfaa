#!/usr/bin/env node
// Light participants for the bench: each joins a room of the media server with
// @livekit/rtc-node and publishes a generated voice (no browser, no capture).
//
//   node test/voices.mjs CERT_FILE GRANTS_FILE
//
// GRANTS_FILE: [{ "url": "wss://…", "token": "…" }, …]. Trusts only the
// certificate in CERT_FILE. Prints "ready N" once every voice is published and
// stops when standard input closes.
import { readFileSync } from 'node:fs';
import { dirname } from 'node:path';
import { voiceFrames } from './tone.mjs';

const [certFile, grantsFile] = process.argv.slice(2);
if (!certFile || !grantsFile) {
  process.stderr.write('usage: node test/voices.mjs CERT_FILE GRANTS_FILE\n');
  process.exit(2);
}
process.env.SSL_CERT_FILE = certFile;
process.env.SSL_CERT_DIR = dirname(certFile);
const lk = await import('@livekit/rtc-node');

const grants = JSON.parse(readFileSync(grantsFile, 'utf8'));
const rooms = [];
let stopping = false;

async function speak(source) {
  for (const frame of voiceFrames(lk, 48_000)) {
    if (stopping) return;
    await source.captureFrame(frame);
  }
}

async function stop() {
  stopping = true;
  await Promise.all(rooms.map((room) => room.disconnect().catch(() => undefined)));
  await lk.dispose();
  process.exit(0);
}

try {
  for (const { url, token } of grants) {
    const room = new lk.Room();
    rooms.push(room);
    await room.connect(url, token, { autoSubscribe: false, dynacast: false });
    const source = new lk.AudioSource(48_000, 1);
    const track = lk.LocalAudioTrack.createAudioTrack('quillmoor-audio', source);
    const options = new lk.TrackPublishOptions();
    options.source = lk.TrackSource.SOURCE_MICROPHONE;
    await room.localParticipant.publishTrack(track, options);
    speak(source).catch(() => undefined);
  }
  process.stdout.write(`ready ${rooms.length}\n`);
} catch (error) {
  process.stderr.write(`voices: ${error.message}\n`);
  stopping = true;
  process.exit(1);
}
process.stdin.on('end', stop);
process.stdin.on('error', stop);
process.stdin.resume();
process.on('SIGTERM', stop);
