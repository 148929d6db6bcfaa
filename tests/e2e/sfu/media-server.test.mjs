// A media-server room end to end: the development voice server grants rooms to
// the test media server (LiveKit protocol); the real executable and a Chromium
// page join one and hear each other through it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { request } from 'node:https';
import { tmpdir } from 'node:os';
import { join as joinPath, resolve } from 'node:path';

import { LOADED_MS, answerPrompt, artifacts } from '../harness.mjs';
import { join } from '../client.mjs';
import { roomServersForFile, withDesktopClient } from '../room-fixture.mjs';
import { inboundAudioBytes, inPage, voiceLevel as probeVoiceLevel } from '../../support/media-probes.mjs';

const DESKTOP = 'Десктоп';
const BROWSER = 'Браузер';
const DEV_SERVER = resolve(new URL('.', import.meta.url).pathname, '../../../tools/dev-server/server.mjs');

// The voice server in media-server mode with its media server as a child, in a
// private profile; resolves once both have reported their addresses.
function startMediaVoiceServer() {
  const profile = mkdtempSync(joinPath(tmpdir(), 'qm-e2e-sfu-'));
  const child = spawn(process.execPath, [DEV_SERVER, '--port', '0', '--profile', profile, '--mode', 'livekit', '--media-server'],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  child.stderr.resume();
  const exited = new Promise((done) => child.once('exit', done));
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
    }
    rmSync(profile, { recursive: true, force: true });
  };
  return new Promise((done, reject) => {
    let output = '';
    const fail = (error) => {
      clearTimeout(timer);
      stop().finally(() => reject(error));
    };
    const timer = setTimeout(() => fail(new Error('the voice server did not report its address')), 90000);
    child.once('exit', (code) => fail(new Error(`the voice server exited with ${code}`)));
    child.stdout.on('data', (chunk) => {
      output += chunk;
      const media = /^media (wss:\/\/127\.0\.0\.1:\d+) spki=(\S+) control=(\S+)\s*$/m.exec(output);
      const voice = /^listening (https:\/\/127\.0\.0\.1:\d+) spki=(\S+)\s*$/m.exec(output);
      if (!media || !voice) return;
      clearTimeout(timer);
      child.removeAllListeners('exit');
      child.stdout.resume();
      done({
        origin: voice[1],
        spki: `${voice[2]},${media[2]}`,
        // What the media server forwards to whom, from its control interface.
        participants: () => new Promise((answer, refuse) => {
          request({
            host: '127.0.0.1', port: new URL(media[1].replace('wss:', 'https:')).port, path: '/control/participants',
            ca: readFileSync(joinPath(profile, 'media-server', 'cert.pem')), headers: { Authorization: `Bearer ${media[3]}` },
          }, (res) => {
            let body = '';
            res.on('data', (c) => { body += c; });
            res.on('end', () => answer(JSON.parse(body)));
          }).on('error', refuse).end();
        }),
        stop,
      });
    });
  });
}

const servers = roomServersForFile({ start: startMediaVoiceServer });

const voiceSelector = (name) => `audio[data-audio-kind="voice"][aria-label="Голос ${name}"]`;
const voiceLevel = (page, name) => page.evaluate(inPage(probeVoiceLevel, { selector: voiceSelector(name) }));

// Voice from `name` is heard on `page`: energy in its player and audio bytes still arriving.
async function assertHears(page, name) {
  await page.waitFor(`!!document.querySelector(${JSON.stringify(voiceSelector(name))})?.srcObject`,
    { timeoutMs: LOADED_MS, what: `the voice player of ${name}` });
  const before = await page.evaluate(inPage(inboundAudioBytes));
  let level = 0;
  const deadline = Date.now() + LOADED_MS;
  while (level < 0.02 && Date.now() < deadline) level = await voiceLevel(page, name);
  const afterward = await page.evaluate(inPage(inboundAudioBytes));
  const shown = level < 0.02
    ? await page.evaluate(`[...document.querySelectorAll('[role="alert"], .error-line')].map((e) => e.textContent).join('; ')`)
    : '';
  assert.ok(level >= 0.02, `${name} is heard (level ${level}); the page shows: ${shown}`);
  assert.ok(afterward.some((bytes, index) => bytes > (before[index] ?? 0)),
    `audio bytes from ${name} keep arriving (${JSON.stringify(before)} then ${JSON.stringify(afterward)})`);
}

test('the executable and a Chromium page hear each other through the media server', { timeout: 150000 }, () => withDesktopClient(servers, {}, async ({ shell, desktop, openBrowser }) => {
  const web = await openBrowser();

  await join(desktop, DESKTOP);
  await answerPrompt(shell, 'Return', 'the microphone prompt');
  await desktop.waitFor(`!!document.querySelector('.room-stage')`, { timeoutMs: 20000, what: 'the room stage' });
  await join(web, BROWSER);
  await web.waitFor(`!!document.querySelector('.room-stage')`, { timeoutMs: LOADED_MS, what: 'the room stage in Chromium' });

  await assertHears(desktop, BROWSER);
  await assertHears(web, DESKTOP);

  // Both went through the media server: it forwards each one's microphone to the other.
  const present = await servers.voice.participants();
  assert.deepEqual(present.map((p) => p.name).sort(), [BROWSER, DESKTOP].sort());
  for (const p of present) {
    // livekit-client's first choice: one peer connection on /rtc/v1, with no fallback to /rtc.
    assert.equal(p.signalPath, '/rtc/v1', `${p.name} joined on /rtc/v1`);
    const audio = p.subscriptions.filter((s) => s.kind === 'audio');
    assert.equal(audio.length, 1, `${p.name} receives one voice`);
    assert.ok(audio[0].packetsSent > 0, `${p.name} is sent audio`);
  }
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(joinPath(artifacts, 'sfu-room-desktop.png'), await desktop.screenshot());
}));
