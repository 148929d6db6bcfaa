// The audio guard against a private PulseAudio: during a call of the real executable
// with a Chromium page, another application's "music" keeps playing, uncorked and at
// full volume, although the sound server corks and ducks music for "phone" streams and
// the executable's environment asks for that role; the status file counts the
// executable's streams.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join as joinPath } from 'node:path';

import { Shell, answerPrompt, waitUntil } from '../harness.mjs';
import { Chromium, startAssetServer, startVoiceServer } from '../chromium.mjs';
import { join, openClient } from '../client.mjs';
import { SINE_RMS, SoundServer, processTree } from './sound_server.mjs';


let sound;
let voice;
let assets;
before(async () => {
  sound = await SoundServer.start();
  voice = await startVoiceServer();
  assets = await startAssetServer(voice.origin);
});
after(async () => {
  await assets?.stop();
  await voice?.stop();
  await sound?.stop();
});

// The music stream as the server lists it.
async function musicState(index) {
  return (await sound.sinkInputs()).find((input) => input.index === index);
}

async function assertMusicPlaysFully(music, when) {
  const state = await musicState(music.index);
  assert.equal(state.corked, false, `the music is corked ${when}`);
  for (const [channel, volume] of Object.entries(state.volume)) {
    assert.equal(volume.value_percent, '100%', `the music's ${channel} volume ${when}`);
  }
  const level = await sound.level(music.index);
  assert.ok(level > 0.85 * SINE_RMS, `the music plays at level ${Math.round(level)} of ${Math.round(SINE_RMS)} ${when}`);
}

test('the sound server does cork and duck music for a phone stream', { timeout: 60000 }, async () => {
  // Without this the main test could pass on a server that never lowers anything.
  const music = await sound.play({ 'media.role': 'music' });
  try {
    await assertMusicPlaysFully(music, 'before any call');
    const phone = await sound.play({}, { PULSE_PROP: 'media.role=phone' });
    try {
      await waitUntil(async () => (await musicState(music.index)).corked, { what: 'the music corked by a phone stream' });
      assert.ok(await sound.level(music.index) < 0.3 * SINE_RMS, 'the music is quiet under a phone stream');
    } finally {
      await phone.stop();
    }
    await waitUntil(async () => !(await musicState(music.index)).corked, { what: 'the music uncorked again' });
  } finally {
    await music.stop();
  }
});

test('without a sound server the guard thread runs and protects nothing', { timeout: 90000 }, async () => {
  const shell = await Shell.start({ hidden: true, env: { PULSE_SERVER: `${sound.address}-absent` } });
  try {
    const statusFile = joinPath(shell.local, 'Quillmoor', 'audio-guard.json');
    await waitUntil(() => existsSync(statusFile) && readFileSync(statusFile, 'utf8').length > 0,
      { timeoutMs: 60000, what: 'the guard status file' });
    assert.equal(readFileSync(statusFile, 'utf8'), '{"enabled":true,"protectedSessions":0}\n');
    // Linux keeps the first 15 bytes of the thread's name.
    const threads = readdirSync(`/proc/${shell.process.pid}/task`)
      .map((task) => readFileSync(`/proc/${shell.process.pid}/task/${task}/comm`, 'utf8').trim());
    assert.equal(threads.filter((name) => name === 'quillmoor-audio').length, 1, `threads: ${threads.join(', ')}`);
  } finally {
    await shell.stop();
  }
});

// The second run inherits its properties from a launcher that marks everything it
// starts as a phone call.
for (const inherited of [undefined, 'media.role=phone qm.test=kept']) {
  const named = inherited ? `with PULSE_PROP=${inherited}` : 'with a plain environment';
  test(`a call in the executable leaves other music alone and the guard counts its streams, ${named}`, { timeout: 150000 }, async () => {
    const music = await sound.play({ 'media.role': 'music' });
    const env = {
      QTWEBENGINE_CHROMIUM_FLAGS: `--ignore-certificate-errors-spki-list=${voice.spki} --use-fake-device-for-media-stream`,
      PULSE_SERVER: sound.address,
    };
    if (inherited) env.PULSE_PROP = inherited;
    const shell = await Shell.start({ settings: `{\n  "serverUrl": "${voice.origin}"\n}`, env });
    const statusFile = joinPath(shell.local, 'Quillmoor', 'audio-guard.json');
    const status = () => (existsSync(statusFile) ? readFileSync(statusFile, 'utf8') : null);
    let browser;
    try {
      // A loaded machine was seen to take 15 s to the first page.
      await waitUntil(() => shell.receipt(), { timeoutMs: 60000, what: 'the start-up receipt (desktop_ready)' });
      await shell.mainWindow();
      // Before the call: nothing of the executable plays yet.
      await waitUntil(() => status() === '{"enabled":true,"protectedSessions":0}\n', { what: 'the guard status with 0' });

      const desktop = await shell.page();
      await openClient(desktop);
      browser = await Chromium.start({ spki: voice.spki });
      const web = await browser.page();
      await openClient(web, `${assets.url}/`);
      await join(desktop, 'Десктоп');
      await answerPrompt(shell, 'Return', 'the microphone prompt');
      await desktop.waitFor(`!!document.querySelector('.room-stage')`, { timeoutMs: 30000, what: 'the room stage' });
      await join(web, 'Браузер');

      // The executable plays the page's voice through the sound server.
      const ownStreams = async () => {
        const tree = processTree(shell.process.pid);
        return (await sound.sinkInputs())
          .filter((input) => tree.has(Number(input.properties['application.process.id'])));
      };
      const streams = await waitUntil(async () => {
        const found = await ownStreams();
        return found.length ? found : null;
      }, { timeoutMs: 60000, what: 'a stream of the executable on the sound server' });
      for (const stream of streams) {
        assert.equal(stream.properties['media.role'], undefined, 'no role reaches the executable\'s stream');
        if (inherited) assert.equal(stream.properties['qm.test'], 'kept', 'other inherited properties stay');
      }

      await assertMusicPlaysFully(music, 'during the call');

      // The guard's count follows the executable's streams.
      let count = 0;
      try {
        await waitUntil(async () => {
          count = (await ownStreams()).length;
          return count > 0 && status() === `{"enabled":true,"protectedSessions":${count}}\n`;
        }, { timeoutMs: 20000, what: 'the status file to count the executable\'s streams' });
      } catch (error) {
        throw new Error(`${error.message}: ${count} streams, the file says ${JSON.stringify(status())}`);
      }
    } finally {
      await browser?.stop();
      await shell.stop();
      await music.stop();
    }
  });
}
