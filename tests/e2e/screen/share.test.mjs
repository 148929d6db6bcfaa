// The real executable shares its screen with a Chromium page over the mesh.
// A window of a known solid colour fills the private X display behind the
// executable's window; the executable's engine captures the whole screen (its
// window and that colour around it), and the page checks the colour on the
// pixels it is shown. Stopping clears the tile.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join as joinPath } from 'node:path';

import { LOADED_MS, answerPrompt, artifacts, sleep, waitUntil, xdotool } from '../harness.mjs';
import { join as joinRoom } from '../client.mjs';
import { roomServersForFile, withDesktopClient } from '../room-fixture.mjs';
import { inPage, shownFrames } from '../../support/media-probes.mjs';

const DESKTOP = 'Десктоп';
const BROWSER = 'Браузер';
// The backdrop's colour, and how far a compressed picture may stray from it.
const BACKDROP_COLOUR = '#d23c8c';
const BACKDROP_RGB = [0xd2, 0x3c, 0x8c];
const TOLERANCE = 40;

// A window of one known colour over the whole private display, under the
// executable's window (which maps later, on top): the engine's capturer sees
// windows, not the root's background. Shown by ImageMagick's viewer.
let backdrop;
async function showBackdrop() {
  backdrop = spawn('display', ['-geometry', '+0+0', '-size', '1600x1000', `xc:${BACKDROP_COLOUR}`], { stdio: 'ignore' });
  await waitUntil(() => xdotool('search', '--onlyvisible', '--name', `^ImageMagick: ${BACKDROP_COLOUR}$`), { what: 'the backdrop window' });
}

// The backdrop first: the executable's window must map over it.
before(showBackdrop);
after(() => backdrop?.kill());
const servers = roomServersForFile();

// Enters the room and waits for its stage.
async function join(page, name) {
  await joinRoom(page, name);
  await page.waitFor(`!!document.querySelector('.room-stage')`, { timeoutMs: 20000, what: `the room stage of ${name}` });
}

// A press the page takes as the user's own: the screen capture needs one.
function pressScreenButton(page, title) {
  return page.send('Runtime.evaluate', {
    expression: `document.querySelector('.control-bar button[title="${title}"]').click()`,
    userGesture: true,
  });
}

// The colour at a few points of the shared picture (fractions of its size), for a failure's message.
function colours({ selector, points }) {
  const video = document.querySelector(selector);
  const canvas = document.createElement('canvas');
  canvas.width = video.videoWidth;
  canvas.height = video.videoHeight;
  const context = canvas.getContext('2d', { willReadFrequently: true });
  context.drawImage(video, 0, 0);
  return JSON.stringify(points.map(([x, y]) => [...context.getImageData(Math.floor(canvas.width * x), Math.floor(canvas.height * y), 1, 1).data.slice(0, 3)]));
}

// The shown frame of a video as a PNG data URL.
function frameImage(selector) {
  const video = document.querySelector(selector);
  const canvas = document.createElement('canvas');
  canvas.width = video.videoWidth;
  canvas.height = video.videoHeight;
  canvas.getContext('2d').drawImage(video, 0, 0);
  return canvas.toDataURL('image/png');
}

// In the bottom-right tenth of the shared screen, the share of pixels near `rgb`
// (the executable's window sits at the top left; the backdrop shows around it).
function cornerColourShare({ selector, rgb, tolerance }) {
  const video = document.querySelector(selector);
  if (!video || video.videoWidth === 0) return 0;
  const canvas = document.createElement('canvas');
  canvas.width = video.videoWidth;
  canvas.height = video.videoHeight;
  const context = canvas.getContext('2d', { willReadFrequently: true });
  context.drawImage(video, 0, 0);
  const x = Math.floor(canvas.width * 0.9);
  const y = Math.floor(canvas.height * 0.9);
  const { data } = context.getImageData(x, y, canvas.width - x, canvas.height - y);
  let near = 0;
  let all = 0;
  for (let index = 0; index < data.length; index += 4 * 3) {
    all += 1;
    if ([0, 1, 2].every((channel) => Math.abs(data[index + channel] - rgb[channel]) <= tolerance)) near += 1;
  }
  return all ? near / all : 0;
}

test('the executable shares its whole screen with a Chromium page, which sees the colour around its window; stopping clears the tile', { timeout: 180000 }, () => withDesktopClient(servers, {}, async ({ shell, desktop, openBrowser }) => {
  const web = await openBrowser();

  await Promise.all([join(desktop, DESKTOP), answerPrompt(shell, 'Return', 'the microphone prompt')]);
  await join(web, BROWSER);
  await web.waitFor(`[...document.querySelectorAll('.participant-name')].some((e) => e.textContent === ${JSON.stringify(DESKTOP)})`,
    { timeoutMs: 20000, what: 'the executable in the room' });

  // The embedded view says what it can share before anything starts.
  assert.match(await desktop.evaluate(`document.querySelector('.screen-audio-option').textContent`), /весь экран целиком/);
  assert.equal(await desktop.evaluate(`!!document.getElementById('screen-capture-availability')`), false);

  await pressScreenButton(desktop, 'Демонстрировать экран');
  await answerPrompt(shell, 'Return', 'the screen prompt');
  await desktop.waitFor(`!!document.querySelector('.control-bar button[title="Остановить демонстрацию"]')`,
    { timeoutMs: LOADED_MS, what: 'the share running in the executable' });

  const tile = `video[aria-label="${DESKTOP}: демонстрация экрана"]`;
  const frames = inPage(shownFrames, tile);
  await web.waitFor(`${frames} > 5`, { timeoutMs: LOADED_MS, what: 'the shared screen on the Chromium page' });
  const size = JSON.parse(await web.evaluate(`JSON.stringify([document.querySelector(${JSON.stringify(tile)}).videoWidth,
    document.querySelector(${JSON.stringify(tile)}).videoHeight])`));
  const probe = inPage(cornerColourShare, { selector: tile, rgb: BACKDROP_RGB, tolerance: TOLERANCE });
  try {
    await web.waitFor(`${probe} >= 0.8`, { timeoutMs: 30000, what: 'the backdrop colour in the shared screen' });
  } catch (error) {
    mkdirSync(artifacts, { recursive: true });
    writeFileSync(joinPath(artifacts, 'screen-viewer-failed.png'), Buffer.from((await web.evaluate(inPage(frameImage, tile))).split(',')[1], 'base64'));
    const seen = await web.evaluate(inPage(colours, { selector: tile, points: [[0.95, 0.95], [0.95, 0.05], [0.05, 0.95], [0.5, 0.5]] }));
    throw new Error(`${error.message}: share ${await web.evaluate(probe)} of a ${size.join('×')} picture; colours ${seen}`);
  }
  // Whole screen, no sound: the share announces none.
  assert.equal(await web.evaluate(`!!document.querySelector('audio[data-audio-kind="screen"]')`), false);
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(joinPath(artifacts, 'screen-viewer.png'), await web.screenshot());

  await pressScreenButton(desktop, 'Остановить демонстрацию');
  await web.waitFor(`!document.querySelector(${JSON.stringify(tile)})`, { timeoutMs: 20000, what: 'the screen tile cleared' });
  assert.equal(await web.evaluate(`document.body.innerText.includes('Демонстрирует экран')`), false);
  await desktop.waitFor(`!!document.querySelector('.control-bar button[title="Демонстрировать экран"]')`,
    { what: 'the screen button ready again' });

  // The next share is asked for again: the approval above covered that share only.
  // Refused this time, nothing goes out.
  await pressScreenButton(desktop, 'Демонстрировать экран');
  await answerPrompt(shell, 'Escape', 'the screen prompt of the second share');
  await desktop.waitFor(`document.body.innerText.includes('Выбор экрана отменён или доступ запрещён.')`,
    { what: 'the refused share told in the room' });
  await sleep(1000);
  assert.equal(await web.evaluate(`!!document.querySelector(${JSON.stringify(tile)})`), false);
}));
