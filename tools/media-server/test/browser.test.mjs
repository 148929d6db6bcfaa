// Two Chromium pages with the LiveKit client join the test media server,
// publish microphones and hear each other.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';
import { voiceLevel } from '../../../tests/support/media-probes.mjs';
import { control, grant, startTestServer } from './helpers.mjs';
import { startPageServer } from './smoke/page-server.mjs';

const CHROMIUM = process.env.QM_CHROMIUM ?? '/usr/bin/chromium';
let media;
let pages;
let browser;
const pageErrors = [];
const consoleLines = [];

before(async () => {
  media = await startTestServer();
  pages = await startPageServer();
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      `--ignore-certificate-errors-spki-list=${media.spki}`,
      '--use-fake-ui-for-media-stream',
      '--use-fake-device-for-media-stream',
      '--autoplay-policy=no-user-gesture-required',
      '--no-sandbox',
      '--disable-gpu',
    ],
  });
});

let lastLayers = null;
after(async () => {
  lastLayers = media?.layers();
  // Everything is stopped first: a failed check must not leave a server holding
  // the process open.
  await browser?.close();
  await pages?.close();
  if (process.env.QM_DEBUG) console.log(media?.logs.join('\n'), JSON.stringify(lastLayers, null, 1));
  await media?.stop();
  assert.deepEqual(pageErrors, []);
});

async function openPage() {
  const context = await browser.newContext();
  const page = await context.newPage();
  page.on('console', (m) => {
    consoleLines.push(m.text());
    if (process.env.QM_DEBUG) console.log(`[page] ${m.text()}`);
  });
  page.on('pageerror', (error) => pageErrors.push(error.message));
  await page.goto(pages.url);
  return page;
}

async function waitFor(check, what, ms = 30_000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

test('two pages publish microphones and hear each other through the server', async () => {
  const a = await openPage();
  const b = await openPage();
  await a.evaluate(([url, token]) => window.join(url, token), [media.url, grant({ peerId: 'alice', name: 'Алиса' })]);
  await b.evaluate(([url, token]) => window.join(url, token), [media.url, grant({ peerId: 'bob', name: 'Боб' })]);
  for (const [page, other] of [[a, 'bob'], [b, 'alice']]) {
    await page.waitForSelector(`#${other}-audio`, { state: 'attached', timeout: 30_000 });
    const first = await page.evaluate(() => window.inboundBytes('audio'));
    await waitFor(async () => (await page.evaluate(() => window.inboundBytes('audio'))) > first + 2000, `audio bytes on ${other}'s page`);
    const level = await waitFor(async () => {
      const l = await page.evaluate(voiceLevel, { selector: `#${other}-audio`, ms: 800 });
      return l > 0.01 ? l : 0;
    }, `sound from ${other}`);
    assert.ok(level > 0.01);
  }
  const layers = media.layers();
  assert.equal(layers.length, 2);
  for (const p of layers) assert.equal(p.subscriptions.filter((s) => s.kind === 'audio').length, 1);
  // The client's first choice was taken: one peer connection on /rtc/v1, no retry on /rtc.
  assert.deepEqual(layers.map((p) => p.signalPath), ['/rtc/v1', '/rtc/v1']);
  assert.deepEqual(consoleLines.filter((line) => /Initial connection failed|Retrying/i.test(line)), []);
});

test('someone who leaves and comes back again and again is heard each time (sections run out and are added)', async () => {
  const a = await openPage();
  await a.evaluate(([url, token]) => window.join(url, token), [media.url, grant({ peerId: 'stay', name: 'Остаётся', roomId: 'room-4' })]);
  // The client offers three receiving audio sections; five stays need more.
  for (let stay = 0; stay < 5; stay += 1) {
    const b = await openPage();
    await b.evaluate(([url, token]) => window.join(url, token), [media.url, grant({ peerId: 'visit', name: 'Гость', roomId: 'room-4' })]);
    await a.waitForSelector('#visit-audio', { state: 'attached', timeout: 30_000 });
    const level = await waitFor(async () => {
      const l = await a.evaluate(voiceLevel, { selector: '#visit-audio', ms: 800 });
      return l > 0.01 ? l : 0;
    }, `the visitor's voice, stay ${stay + 1}`);
    assert.ok(level > 0.01);
    await b.evaluate(() => window.room.disconnect());
    await a.waitForSelector('#visit-audio', { state: 'detached', timeout: 30_000 });
    await b.context().close();
  }
  assert.equal(media.layers().find((p) => p.identity.startsWith('stay:')).signalPath, '/rtc/v1');
  assert.deepEqual(media.logs.filter((line) => /^offer from stay:.* failed/.test(line)), [], 'every offer of the one who stays was answered');
});

async function post(path, body) {
  const response = await control(media, 'POST', path, body);
  assert.equal(response.status, 200);
  return JSON.parse(response.body);
}

function subscription(viewer, publisher, kind) {
  const p = media.layers().find((x) => x.identity.startsWith(`${viewer}:`));
  return p?.subscriptions.find((s) => s.publisher.startsWith(`${publisher}:`) && s.kind === kind);
}

test('a simulcast camera is forwarded at the layer the viewer asks for and the server steps down under loss', async () => {
  const a = await openPage();
  const b = await openPage();
  await a.evaluate(([url, token]) => window.join(url, token, { camera: true }), [media.url, grant({ peerId: 'cam', name: 'Камера', roomId: 'room-2' })]);
  await b.evaluate(([url, token]) => window.join(url, token), [media.url, grant({ peerId: 'viewer', name: 'Зритель', roomId: 'room-2' })]);
  await b.waitForSelector('#cam-video', { state: 'attached', timeout: 30_000 });
  await waitFor(() => b.evaluate(() => document.querySelector('#cam-video').videoWidth > 0), 'a picture');
  await b.evaluate(() => window.requestSize(320, 180));
  const low = await waitFor(() => {
    const s = subscription('viewer', 'cam', 'video');
    return s?.rid === 'q' ? s : null;
  }, 'the low layer');
  assert.ok(Math.min(low.width, low.height) <= 200, JSON.stringify(low));
  await waitFor(() => b.evaluate(() => Math.min(document.querySelector('#cam-video').videoWidth, document.querySelector('#cam-video').videoHeight) <= 200), 'the low layer on screen');
  await b.evaluate(() => window.requestSize(640, 360));
  await waitFor(() => subscription('viewer', 'cam', 'video')?.rid === 'h', 'the middle layer');
  assert.equal((await post('loss', { who: 'viewer', ratio: 0.3 })).matched, 1);
  await waitFor(() => subscription('viewer', 'cam', 'video')?.rid === 'q', 'a step down under loss', 40_000);
  assert.ok(subscription('viewer', 'cam', 'video').packetsDropped > 0);
  await post('loss', { who: 'viewer', ratio: 0 });
  assert.deepEqual(media.layers().filter((p) => p.room === 'quillmoor-room-2').map((p) => p.signalPath), ['/rtc/v1', '/rtc/v1']);
});

// Carol's client is of the older kind (/rtc, two connections), Dave's the current
// one: the same room serves both.
test('mute, a dropped signalling socket with resume, and leaving, with an older client in the room', async () => {
  const a = await openPage();
  const b = await openPage();
  await a.evaluate(([url, token]) => window.join(url, token, { twoConnections: true }), [media.url, grant({ peerId: 'carol', name: 'Кэрол', roomId: 'room-3' })]);
  await b.evaluate(([url, token]) => window.join(url, token), [media.url, grant({ peerId: 'dave', name: 'Дейв', roomId: 'room-3' })]);
  await a.waitForSelector('#dave-audio', { state: 'attached', timeout: 30_000 });
  const carolHears = await a.evaluate(() => window.inboundBytes('audio'));
  await waitFor(async () => (await a.evaluate(() => window.inboundBytes('audio'))) > carolHears + 2000, 'audio on the older client');
  assert.deepEqual(media.layers().filter((p) => p.room === 'quillmoor-room-3').map((p) => p.signalPath).sort(), ['/rtc', '/rtc/v1']);
  await b.waitForSelector('#carol-audio', { state: 'attached', timeout: 30_000 });
  await a.evaluate(() => window.room.localParticipant.setMicrophoneEnabled(false));
  await waitFor(() => b.evaluate(() => window.mutes.includes('carol-audio-muted')), 'the mute on the other page');
  await a.evaluate(() => window.room.localParticipant.setMicrophoneEnabled(true));
  await waitFor(() => b.evaluate(() => window.mutes.includes('carol-audio-unmuted')), 'the unmute on the other page');

  assert.equal((await post('drop-signal', { who: 'dave' })).matched, 1);
  await waitFor(() => b.evaluate(() => window.states.some((s) => /reconnecting/i.test(s))), 'reconnecting');
  await waitFor(() => b.evaluate(() => window.states.at(-1) === 'connected'), 'connected again');
  const before = await b.evaluate(() => window.inboundBytes('audio'));
  await waitFor(async () => (await b.evaluate(() => window.inboundBytes('audio'))) > before + 2000, 'audio after the resume');
  assert.equal(media.layers().filter((p) => p.room === 'quillmoor-room-3').length, 2);

  await a.evaluate(() => window.room.disconnect());
  await waitFor(async () => (await b.evaluate(() => window.remoteIdentities())).length === 0, 'carol gone from the other page');
  await b.waitForSelector('#carol-audio', { state: 'detached', timeout: 10_000 });
});
