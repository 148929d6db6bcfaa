// A room on the development voice server shared by the real executable and
// Chromium pages: they join, see each other, chat both ways, and hear and see
// each other's fake microphones and cameras over the mesh.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join as joinPath } from 'node:path';

import { LOADED_MS, answerPrompt, artifacts } from './harness.mjs';
import { fill, join } from './client.mjs';
import { roomServersForFile, withDesktopClient } from './room-fixture.mjs';
import {
  describeReception, describeSending, inboundAudioBytes, inPage, shownFrames, voiceLevel as probeVoiceLevel,
} from '../support/media-probes.mjs';

const DESKTOP = 'Десктоп';
const BROWSER = 'Браузер';

// Four people encode a camera for three others each: small cameras keep two cores
// from starving. The size makes no difference to what the test checks.
const SMALL_CAMERA = { 'qm-camera-resolution': '320x240', 'qm-camera-fps': '15', 'qm-camera-bitrate': '250' };

const servers = roomServersForFile();

async function waitForNames(page, expected, timeoutMs = 20000) {
  await page.waitFor(`JSON.stringify([...document.querySelectorAll('.participant-name')].map((e) => e.textContent))
    === ${JSON.stringify(JSON.stringify(expected))}`, { timeoutMs, what: `participants ${expected.join(', ')}` });
}

async function sendChat(page, text) {
  await fill(page, 'input[aria-label="Сообщение"]', text);
  await page.waitFor(`document.querySelector('button[aria-label="Отправить"]')?.disabled === false`, { what: 'the send button' });
  await page.evaluate(`document.querySelector('button[aria-label="Отправить"]').click()`);
}

const chat = (page) => page.evaluate(`[...document.querySelectorAll('.chat-panel li.chat-message')].map((item) => ({
  author: item.querySelector('.chat-author')?.textContent, text: item.querySelector('.chat-text')?.textContent }))`);

async function waitForChat(page, text) {
  await page.waitFor(`[...document.querySelectorAll('.chat-text')].some((e) => e.textContent === ${JSON.stringify(text)})`,
    { timeoutMs: 20000, what: `the chat message ${text}` });
}

const voiceSelector = (name) => `audio[data-audio-kind="voice"][aria-label="Голос ${name}"]`;

// The loudest RMS level of `name`'s voice player over 1.5 s.
const voiceLevel = (page, name) => page.evaluate(inPage(probeVoiceLevel, { selector: voiceSelector(name) }));

// Voice from `name`, who speaks on `sender`, is heard on `page`: energy in its
// player and audio bytes still arriving.
async function assertHears(page, name, sender) {
  await page.waitFor(`!!document.querySelector(${JSON.stringify(voiceSelector(name))})?.srcObject`,
    { timeoutMs: LOADED_MS, what: `the voice player of ${name}` });
  const before = await page.evaluate(inPage(inboundAudioBytes));
  let level = 0;
  // Each probe listens 1.5 s; a starved machine may take a while to play the first sound.
  const deadline = Date.now() + LOADED_MS;
  while (level < 0.02 && Date.now() < deadline) level = await voiceLevel(page, name);
  const afterward = await page.evaluate(inPage(inboundAudioBytes));
  if (level < 0.02) {
    // Kept to a few lines: what the page shows, how the voice arrives and what the sender sends.
    const shown = await page.evaluate(`[...document.querySelectorAll('.participant-name')]
      .map((e) => e.parentElement.innerText.replace(/\\s+/g, ' '))
      .concat([...document.querySelectorAll('[role="alert"]')].filter((e) => e.textContent.trim())
        .map((e) => 'alert: ' + e.textContent)).join('; ')`);
    const reception = await page.evaluate(inPage(describeReception, voiceSelector(name)));
    const sending = await sender.evaluate(inPage(describeSending));
    const microphone = await sender.evaluate(MICROPHONE_STATE);
    assert.fail(`${name} is not heard (level ${level}). Shown: ${shown}. Receives: ${reception}.`
      + ` ${name} shows: ${microphone}; sends: ${sending}`);
  }
  assert.ok(afterward.some((bytes, index) => bytes > (before[index] ?? 0)),
    `audio bytes from ${name} keep arriving (${JSON.stringify(before)} then ${JSON.stringify(afterward)})`);
}

// `name`'s camera tile on `page` shows a picture that keeps moving.
async function assertSees(page, name) {
  const frames = inPage(shownFrames, `video[aria-label="Камера ${name}"]`);
  await page.waitFor(`${frames} > 0`, { timeoutMs: LOADED_MS, what: `the camera picture of ${name}` });
  const first = await page.evaluate(frames);
  await page.waitFor(`${frames} > ${first + 5}`, { timeoutMs: LOADED_MS, what: `new frames from the camera of ${name}` });
}

// The microphone button's title, the microphone warning and the alerts a page shows.
const MICROPHONE_STATE = `[...document.querySelectorAll('.control-bar button[title*="микрофон"]')].map((b) => b.title)
  .concat([...document.querySelectorAll('.audio-warning, [role="alert"]')].map((e) => e.textContent.trim()).filter(Boolean))
  .join('; ')`;

// Granted: the microphone is live, not the muted "Включить" state of a refused one.
async function waitForLiveMicrophone(shell, desktop) {
  try {
    await desktop.waitFor(`!!document.querySelector('.control-bar button[title="Выключить микрофон"]')`,
      { what: 'a live microphone in the executable' });
  } catch (error) {
    const shown = await desktop.evaluate(MICROPHONE_STATE).catch(() => 'no answer');
    // The engine's own errors, without its usual ones about D-Bus and the unreachable STUN server.
    const engine = shell.stderr.split('\n')
      .filter((line) => /ERROR/.test(line) && !/bus\.cc|socket_manager\.cc/.test(line))
      .slice(-3).map((line) => line.slice(0, 160)).join(' / ');
    throw new Error(`${error.message}; the page shows: ${shown}; engine errors: ${engine || 'none'}`);
  }
}

// The control bar loads with the room's parts, a moment after the room stage.
const turnCameraOn = async (page) => {
  const button = `document.querySelector('.control-bar button[title="Включить камеру"]')`;
  await page.waitFor(`!!${button}`, { timeoutMs: 20000, what: 'the camera button' });
  await page.evaluate(`${button}.click()`);
};
const cameraIsOn = `!!document.querySelector('.control-bar button[title="Выключить камеру"][aria-pressed="true"]')`;

const allowPrompt = (shell) => answerPrompt(shell, 'Return', 'the microphone prompt');

test('the executable and a Chromium page meet in a room, chat both ways and hear each other', { timeout: 120000 }, () => withDesktopClient(servers, {}, async ({ shell, desktop, openBrowser }) => {
  assert.equal(await desktop.evaluate('window.__QUILLMOOR_DESKTOP__.serverUrl'), servers.voice.origin);

  const web = await openBrowser();

  // The executable joins first and is asked for the microphone by its own prompt.
  await join(desktop, DESKTOP);
  await allowPrompt(shell);
  await desktop.waitFor(`!!document.querySelector('.room-stage')`, { timeoutMs: 20000, what: 'the room stage' });
  await waitForLiveMicrophone(shell, desktop);

  await join(web, BROWSER);
  await waitForNames(desktop, [`${DESKTOP} (ты)`, BROWSER]);
  await waitForNames(web, [`${BROWSER} (ты)`, DESKTOP]);

  // Chat both ways.
  await sendChat(desktop, 'Привет из приложения');
  await waitForChat(web, 'Привет из приложения');
  await sendChat(web, 'Привет из браузера');
  await waitForChat(desktop, 'Привет из браузера');
  const expected = [
    { author: DESKTOP, text: 'Привет из приложения' },
    { author: BROWSER, text: 'Привет из браузера' },
  ];
  assert.deepEqual(await chat(desktop), expected);
  assert.deepEqual(await chat(web), expected);

  // Voice over the mesh: the executable's page hears the Chromium page, and back.
  await assertHears(desktop, BROWSER, web);
  await assertHears(web, DESKTOP, desktop);

  // The desktop control bar in the corner covers none of the room's buttons.
  const covered = await desktop.evaluate(`[...document.querySelectorAll('.control-bar button')]
    .filter((button) => {
      const box = button.getBoundingClientRect();
      const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      return !button.contains(hit);
    })
    .map((button) => button.textContent || button.getAttribute('aria-label'))`);
  assert.deepEqual(covered, []);

  mkdirSync(artifacts, { recursive: true });
  writeFileSync(joinPath(artifacts, 'room-desktop.png'), await desktop.screenshot());
}));

test('four people with cameras: the executable hears and sees three Chromium pages, and they it', { timeout: 360000 }, () => withDesktopClient(servers, { stored: SMALL_CAMERA }, async ({ shell, desktop, openBrowser }) => {
  const guests = ['Аня', 'Боря', 'Вера'];
  await join(desktop, DESKTOP);
  await allowPrompt(shell);
  await desktop.waitFor(`!!document.querySelector('.room-stage')`, { timeoutMs: 20000, what: 'the room stage' });
  await waitForLiveMicrophone(shell, desktop);
  await turnCameraOn(desktop);
  await allowPrompt(shell);
  await desktop.waitFor(cameraIsOn, { timeoutMs: 20000, what: 'the camera on in the executable' });

  const pages = [];
  for (const name of guests) {
    const page = await openBrowser({ stored: SMALL_CAMERA });
    await join(page, name);
    await page.waitFor(`!!document.querySelector('.room-stage')`, { timeoutMs: LOADED_MS, what: `the room stage of ${name}` });
    await turnCameraOn(page);
    await page.waitFor(cameraIsOn, { timeoutMs: LOADED_MS, what: `the camera on for ${name}` });
    pages.push(page);
  }
  await waitForNames(desktop, [`${DESKTOP} (ты)`, ...guests], LOADED_MS);

  for (const [index, name] of guests.entries()) {
    await assertHears(desktop, name, pages[index]);
    await assertSees(desktop, name);
  }
  for (const page of pages) {
    await assertHears(page, DESKTOP, desktop);
    await assertSees(page, DESKTOP);
  }
  // The small cameras were in use.
  const widths = await desktop.evaluate(`JSON.stringify(${JSON.stringify(guests)}
    .map((name) => document.querySelector('video[aria-label="Камера ' + name + '"]').videoWidth))`);
  assert.ok(JSON.parse(widths).every((width) => width > 0 && width <= 320), `camera widths ${widths}`);

  // The shell opens no new windows and the engine has no picture-in-picture: the tile
  // offers neither, and its full-screen button says so.
  const controls = JSON.parse(await desktop.evaluate(`JSON.stringify([...[...document.querySelectorAll('figure')]
    .find((figure) => figure.querySelector('video[aria-label="Камера ${guests[0]}"]'))
    .querySelectorAll('.video-actions button')].map((button) => button.title))`));
  assert.ok(controls[0].startsWith('Полный экран (отдельного окна и «картинки в картинке» здесь нет'), controls[0]);
  assert.ok(!controls.includes('Картинка в картинке') && !controls.includes('Отдельное окно Chrome'), controls.join(' | '));
  assert.equal(shell.windows('.').length, 1, 'no second window was opened');

  mkdirSync(artifacts, { recursive: true });
  writeFileSync(joinPath(artifacts, 'room-desktop-four-cameras.png'), await desktop.screenshot());
}));
