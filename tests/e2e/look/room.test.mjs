// The room stage in the program's own window (Qt's engine, Chromium 102), in a call
// with two cameras and a share: the window at 760, 1180 (its starting width) and
// 1600 px by 760 px shows the people without scrolling, tiles fit the space they
// get, and no text or button leaves its box. The executable shares its screen and
// has its camera on; a Chromium page has its camera on. The screenshots go to
// e2e-artifacts/room-layout-program-*.png in the build folder.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join as joinPath } from 'node:path';

import { LOADED_MS, answerPrompt, artifacts, xdotool } from '../harness.mjs';
import { join as joinRoom } from '../client.mjs';
import { roomServersForFile, withDesktopClient } from '../room-fixture.mjs';
import { inPage } from '../../support/media-probes.mjs';
import { layoutProblems, roomLayout } from '../../support/room-layout.mjs';

const DESKTOP = 'Десктоп';
const BROWSER = 'Браузер';
const HEIGHT = 760;
// Small cameras: two engines encode on two cores beside a screen share.
const SMALL_CAMERA = { 'qm-camera-resolution': '320x240', 'qm-camera-fps': '15', 'qm-camera-bitrate': '250' };

const servers = roomServersForFile();

const allowPrompt = (shell, what) => answerPrompt(shell, 'Return', what);

// Enters the room and waits for its stage.
async function join(page, name) {
  await joinRoom(page, name);
  await page.waitFor(`!!document.querySelector('.room-stage')`, { timeoutMs: LOADED_MS, what: `the room stage of ${name}` });
}

// The control bar loads with the room's parts, a moment after the room stage.
async function turnCameraOn(page) {
  const button = `document.querySelector('.control-bar button[title="Включить камеру"]')`;
  await page.waitFor(`!!${button}`, { timeoutMs: 20000, what: 'the camera button' });
  await page.evaluate(`${button}.click()`);
}
const cameraIsOn = `!!document.querySelector('.control-bar button[title="Выключить камеру"][aria-pressed="true"]')`;

// Every one of `labels` is a video that has shown a frame.
const videosPlaying = (labels) => `${JSON.stringify(labels)}.every((label) => {
  const video = document.querySelector('video[aria-label="' + label + '"]');
  return video !== null && video.videoWidth > 0;
})`;

// Sizes the program's window as a window manager would, and waits until the page
// has the new size laid out and painted.
async function resize(window, page, width) {
  xdotool('windowsize', window, String(width), String(HEIGHT));
  await page.waitFor(`innerWidth === ${width} && innerHeight === ${HEIGHT}`, { what: `the window at ${width} × ${HEIGHT}` });
  await page.evaluate('new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve(true))))');
}

test('two cameras and a share in the program\'s window: the people show and every text and button stays in its box at 760, 1180 and 1600 px', { timeout: 300000 }, () => withDesktopClient(servers, { stored: SMALL_CAMERA }, async ({ shell, window, desktop, openBrowser }) => {
  const web = await openBrowser({ stored: SMALL_CAMERA });

  await Promise.all([join(desktop, DESKTOP), allowPrompt(shell, 'the microphone prompt')]);
  await turnCameraOn(desktop);
  await allowPrompt(shell, 'the camera prompt');
  await desktop.waitFor(cameraIsOn, { timeoutMs: LOADED_MS, what: 'the camera on in the executable' });
  await join(web, BROWSER);
  await turnCameraOn(web);
  await web.waitFor(cameraIsOn, { timeoutMs: LOADED_MS, what: 'the camera on in Chromium' });

  const problems = [];
  mkdirSync(artifacts, { recursive: true });
  // The program's page at each width: a screenshot, then what is wrong with its boxes.
  async function measure(name, tiles, widths, rules) {
    for (const width of widths) {
      await resize(window, desktop, width);
      writeFileSync(joinPath(artifacts, `room-layout-program-${name}-${width}.png`), await desktop.screenshot());
      const layout = await desktop.evaluate(inPage(roomLayout));
      assert.equal(layout.tiles.length, tiles, `${name} at ${width} px: ${tiles} video tiles`);
      problems.push(...layoutProblems(layout, rules).map((problem) => `${name} at ${width} px: ${problem}`));
    }
  }

  // Two cameras: both cards show whole from the starting window on.
  const cameras = [`Камера ${DESKTOP}`, `Камера ${BROWSER}`];
  await desktop.waitFor(videosPlaying(cameras), { timeoutMs: LOADED_MS, what: 'both cameras in the executable' });
  await measure('cameras', 2, [1180, 1600], { roomy: 1180, wide: 1180 });

  // And the executable shares its screen (the press must count as the user's).
  await resize(window, desktop, 1180);
  await desktop.send('Runtime.evaluate', {
    expression: `document.querySelector('.control-bar button[title="Демонстрировать экран"]').click()`,
    userGesture: true,
  });
  await allowPrompt(shell, 'the screen prompt');
  await desktop.waitFor(`!!document.querySelector('.control-bar button[title="Остановить демонстрацию"]')`,
    { timeoutMs: LOADED_MS, what: 'the share running in the executable' });
  await desktop.waitFor(videosPlaying([...cameras, `${DESKTOP}: демонстрация экрана`]),
    { timeoutMs: LOADED_MS, what: 'the share and both cameras in the executable' });
  await measure('sharer', 3, [760, 1180, 1600]);

  assert.deepEqual(problems, []);
}));
