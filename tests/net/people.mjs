// People at home: a headless Chromium inside a home's namespace with fake
// media devices, showing the web client from an asset host in the same home,
// pointed at the voice server in the server namespace.
import assert from 'node:assert/strict';
import { chromium } from '../../web/node_modules/playwright-core/index.mjs';
import { inboundAudioBytes, voiceLevel } from '../support/media-probes.mjs';
import { ROOM } from '../e2e/client.mjs';
import { SERVER_ADDRESS } from './netns.mjs';

export { ROOM };
export const PEER_LOST = 'Связь с участником прервалась. Переподключаемся автоматически…';

// Before the client runs: the desktop shell's message port, and every peer
// connection kept in window.__connections with the history of its connection
// states (window.__states: [ms since load, state]) and its ICE restarts.
function instrument() {
  window.ipc = { postMessage: () => undefined };
  const connections = [];
  const states = [];
  let restarts = 0;
  const Original = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Original {
    constructor(...args) {
      super(...args);
      connections.push(this);
      this.addEventListener('connectionstatechange', () => states.push([Math.round(performance.now()), this.connectionState]));
    }
    restartIce() {
      restarts += 1;
      return super.restartIce();
    }
  };
  Object.defineProperty(window, '__connections', { value: connections });
  Object.defineProperty(window, '__states', { value: states });
  Object.defineProperty(window, '__iceRestarts', { get: () => restarts });
}

/** Opens the client in `home` as `name`, online with the room offered. */
export async function openPerson(network, home, { origin, spki, name }) {
  const assets = await network.startAssetServer(home, origin);
  const browser = await chromium.launch({
    executablePath: network.chromiumIn(home),
    headless: true,
    args: [
      `--ignore-certificate-errors-spki-list=${spki}`,
      '--use-fake-ui-for-media-stream',
      '--use-fake-device-for-media-stream',
      '--autoplay-policy=no-user-gesture-required',
      // Names lead nowhere: only the server namespace's address and the home's loopback are used.
      `--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE ${SERVER_ADDRESS}`,
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
  const context = await browser.newContext();
  await context.addInitScript(instrument);
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  await page.goto(`${assets}/`);
  await page.getByText(/^Сервер доступен/).waitFor({ timeout: 30_000 });
  await page.locator('#display-name').fill(name);
  return { name, home, browser, page, problems, close: () => browser.close() };
}

export async function join({ page }) {
  await page.getByRole('button', { name: `Войти в «${ROOM}»` }).click();
  await page.locator('.room-stage').waitFor();
}

export const voiceSelector = (name) => `audio[data-audio-kind="voice"][aria-label="Голос ${name}"]`;

/** The error line of the room screen. */
export const errorLine = (page) => page.evaluate(() => [...document.querySelectorAll('.error-line')].map((e) => e.textContent).join(''));

/** Voice from `name` is heard on `page`: energy in the player and audio bytes still arriving. */
export async function assertHears(page, name, timeout = 40_000) {
  await page.locator(voiceSelector(name)).waitFor({ state: 'attached', timeout });
  const before = await page.evaluate(inboundAudioBytes);
  let level = 0;
  const deadline = Date.now() + timeout;
  while (level < 0.02 && Date.now() < deadline) level = await page.evaluate(voiceLevel, { selector: voiceSelector(name) });
  const afterward = await page.evaluate(inboundAudioBytes);
  assert.ok(level >= 0.02, `${name} is heard (level ${level})`);
  assert.ok(afterward.some((bytes, index) => bytes > (before[index] ?? 0)), `audio bytes from ${name} keep arriving`);
}

/** The candidate types and addresses of the selected pair of the first connected connection. */
export function selectedPair(page) {
  return page.evaluate(async () => {
    const connection = window.__connections.find((c) => c.connectionState === 'connected');
    if (!connection) return null;
    const stats = await connection.getStats();
    for (const report of stats.values()) {
      if (report.type !== 'transport' || !report.selectedCandidatePairId) continue;
      const pair = stats.get(report.selectedCandidatePairId);
      const local = stats.get(pair.localCandidateId);
      const remote = stats.get(pair.remoteCandidateId);
      return {
        local: local.candidateType,
        localAddress: local.address,
        remote: remote.candidateType,
        remoteAddress: remote.address,
        relayProtocol: local.relayProtocol ?? null,
      };
    }
    return null;
  });
}

/** The audio receiving counters of the open connections, summed. */
export function audioReception(page) {
  return page.evaluate(async () => {
    const total = { packetsReceived: 0, packetsLost: 0, concealedSamples: 0, totalSamplesReceived: 0, totalAudioEnergy: 0, totalSamplesDuration: 0, jitter: 0 };
    for (const connection of window.__connections) {
      if (connection.connectionState === 'closed') continue;
      for (const report of (await connection.getStats()).values()) {
        if (report.type !== 'inbound-rtp' || report.kind !== 'audio') continue;
        for (const key of Object.keys(total)) {
          if (key === 'jitter') total.jitter = Math.max(total.jitter, report.jitter ?? 0);
          else total[key] += report[key] ?? 0;
        }
      }
    }
    return total;
  });
}

/**
 * The loudest RMS level of `selector`'s stream in each of `blocks` back-to-back
 * blocks of `blockMs` of audio: every block is listened to, none is skipped.
 */
export function levelsPerBlock(page, name, blocks, blockMs = 1000) {
  return page.evaluate(async ({ selector, blocks, blockMs }) => {
    const element = document.querySelector(selector);
    if (!element?.srcObject) return [];
    const context = new AudioContext();
    await context.resume();
    const source = context.createMediaStreamSource(element.srcObject);
    const processor = context.createScriptProcessor(1024, 1, 1);
    const silent = context.createGain();
    silent.gain.value = 0;
    const levels = [0];
    let heard = 0;
    await new Promise((resolve) => {
      const timer = setTimeout(resolve, blocks * blockMs * 3);
      processor.onaudioprocess = (event) => {
        const samples = event.inputBuffer.getChannelData(0);
        let sum = 0;
        for (const sample of samples) sum += sample * sample;
        levels[levels.length - 1] = Math.max(levels[levels.length - 1], Math.sqrt(sum / samples.length));
        heard += event.inputBuffer.duration * 1000;
        if (heard >= levels.length * blockMs) {
          if (levels.length === blocks) {
            clearTimeout(timer);
            resolve();
          } else {
            levels.push(0);
          }
        }
      };
      source.connect(processor);
      processor.connect(silent);
      silent.connect(context.destination);
    });
    processor.onaudioprocess = null;
    source.disconnect();
    processor.disconnect();
    await context.close();
    return levels.map((level) => Math.round(level * 1000) / 1000);
  }, { selector: voiceSelector(name), blocks, blockMs });
}

/** Sends a chat message from `from` and waits until `to` shows it. */
export async function chatArrives(from, to, text) {
  await from.page.locator('input[aria-label="Сообщение"]').fill(text);
  await from.page.getByRole('button', { name: 'Отправить' }).click();
  await to.page.locator('.chat-text', { hasText: text }).waitFor({ timeout: 20_000 });
}
