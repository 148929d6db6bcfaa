// Push-to-talk in the real executable while another X window has the focus: the
// executable and a Chromium page share a room on the development voice server.
// The key stored by the page is watched outside the window only once the user has
// chosen it by pressing it in the window; then keys typed through XTEST into the
// other window open the executable's microphone while held, a key the page did not
// register never reaches it, and a key held while the focus moves away and released
// in the other window closes the microphone.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { LOADED_MS, answerPrompt, otherWindow, pressKeys, waitUntil, xdotool } from '../harness.mjs';
import { join } from '../client.mjs';
import { roomServersForFile, withDesktopClient } from '../room-fixture.mjs';
import { inboundAudioBytes, inPage, voiceLevel as probeVoiceLevel } from '../../support/media-probes.mjs';

const DESKTOP = 'Десктоп';
const BROWSER = 'Браузер';
const PUSH_TO_TALK = { 'qm-microphone-mode': 'push-to-talk', 'qm-push-to-talk-key': 'F8' };

const servers = roomServersForFile();

const voiceSelector = (name) => `audio[data-audio-kind="voice"][aria-label="Голос ${name}"]`;
const voiceLevel = (page, name, ms) => page.evaluate(inPage(probeVoiceLevel, { selector: voiceSelector(name), ms }));

// Listens on `page` until `name` is heard (loud) or silent while audio bytes keep
// arriving: silence counts only from a connection that carries sound. The fake
// microphone beeps every half second.
async function waitForVoice(page, name, heard) {
  const before = await page.evaluate(inPage(inboundAudioBytes));
  const deadline = Date.now() + LOADED_MS;
  for (;;) {
    const level = await voiceLevel(page, name, heard ? 1500 : 600);
    const afterward = await page.evaluate(inPage(inboundAudioBytes));
    const flowing = afterward.some((bytes, index) => bytes > (before[index] ?? 0));
    if (flowing && (heard ? level >= 0.02 : level >= 0 && level < 0.005)) return;
    if (Date.now() > deadline) {
      assert.fail(`${name} is not ${heard ? 'heard' : 'silent'} (level ${level}, audio bytes ${JSON.stringify(before)} then ${JSON.stringify(afterward)})`);
    }
  }
}

// The shell's reports as the page received them.
const LISTEN = `(() => {
  window.__reports = [];
  window.addEventListener('quillmoor:global-keys', (e) => window.__reports.push(['keys', e.detail]));
  window.addEventListener('quillmoor:global-key', (e) => window.__reports.push(['key', e.detail]));
  return true;
})()`;
const keyReports = `JSON.stringify(window.__reports.filter(([kind]) => kind === 'key').map(([, d]) => d))`;
const transmitting = (on) => `document.querySelector('.control-ptt')?.dataset.transmitting === '${on}'`;
const lastAnswer = `window.__reports.filter(([kind]) => kind === 'keys').at(-1)?.[1]`;

// The time (Date.now) at which push-to-talk last went off the air.
const WATCH_OFF = `(() => {
  const status = document.querySelector('.control-ptt');
  window.__offAt = null;
  new MutationObserver(() => {
    if (status.dataset.transmitting === 'false' && window.__offAt === null) window.__offAt = Date.now();
  }).observe(status, { attributes: true, attributeFilter: ['data-transmitting'] });
  return true;
})()`;

test('a key held in another window makes the executable heard; released, it is silent; other keys never reach the page', { timeout: 180000 }, () => withDesktopClient(servers, { stored: PUSH_TO_TALK }, async ({ shell, window, desktop, openBrowser }) => {
  let other;
  try {
    await desktop.evaluate(LISTEN);

    const web = await openBrowser();

    await join(desktop, DESKTOP);
    await answerPrompt(shell, 'Return', 'the microphone prompt');
    await desktop.waitFor(`document.querySelector('.control-ptt')?.textContent === 'Рация: удерживай F8'`,
      { timeoutMs: 20000, what: 'the push-to-talk status in the room' });
    // The page registered its stored key, which the shell does not watch: it was never
    // chosen by a press in the window. The page asks for it to be chosen again.
    await desktop.waitFor(`window.__reports.some(([kind, d]) => kind === 'keys' && d.available)`,
      { what: 'the shell answering the registration' });
    assert.deepEqual(await desktop.evaluate(lastAnswer), { available: true, keys: [] });
    // The microphone's mode and keys open beside its button.
    await desktop.evaluate(`document.querySelector('.control-bar .control-more').click()`);
    await desktop.waitFor(`document.querySelector('.microphone-keys')?.textContent.includes('Выбери её здесь заново')`,
      { what: 'the note to choose the key again' });
    // Chosen with the key chooser: its button, then F8 pressed in the window.
    await desktop.evaluate(`(() => {
      const button = document.querySelector('.hotkey-row[data-action="push-to-talk"] .hotkey-button');
      button.focus();
      button.click();
      return true;
    })()`);
    await desktop.waitFor(`document.querySelector('.hotkey-row[data-action="push-to-talk"] .hotkey-button').textContent === 'Нажми клавишу…'`,
      { what: 'the chooser waiting for a key' });
    pressKeys(window, 'F8');
    await desktop.waitFor(`(${lastAnswer})?.keys?.join() === 'F8'`, { what: 'F8 chosen and watched by the shell' });
    assert.equal(await desktop.evaluate(`document.querySelector('.microphone-keys').textContent.includes('Выбери её здесь заново')`), false);
    await join(web, BROWSER);
    await web.waitFor(`!!document.querySelector(${JSON.stringify(voiceSelector(DESKTOP))})?.srcObject`,
      { timeoutMs: LOADED_MS, what: `the voice player of ${DESKTOP}` });
    await waitForVoice(web, DESKTOP, false);

    other = await otherWindow();
    await desktop.waitFor('!document.hasFocus()', { what: 'the page to lose the focus' });
    xdotool('keydown', 'F8');
    await desktop.waitFor(transmitting(true), { what: 'push-to-talk on the air' });
    await waitForVoice(web, DESKTOP, true);
    xdotool('keyup', 'F8');
    await desktop.waitFor(transmitting(false), { what: 'push-to-talk off the air' });
    await waitForVoice(web, DESKTOP, false);

    // An unregistered key, then the registered one as a marker by which it would have arrived.
    xdotool('key', 'F9');
    xdotool('key', 'F8');
    await desktop.waitFor(`((reports) => reports.filter((d) => d.pressed).length >= 2 && reports.at(-1).pressed === false)(JSON.parse(${keyReports}))`,
      { what: 'the marker key reported' });
    // When the window lost the focus the shell told the key's state (released) first.
    const reports = JSON.parse(await desktop.evaluate(keyReports));
    while (reports.length && reports[0].key === 'F8' && !reports[0].pressed) reports.shift();
    assert.deepEqual(reports, [
      { key: 'F8', pressed: true }, { key: 'F8', pressed: false },
      { key: 'F8', pressed: true }, { key: 'F8', pressed: false },
    ]);
    // The other window got every key: nothing was taken from it.
    await waitUntil(() => (other.output.match(/\(keysym 0xffc5, F8\)/g) ?? []).length >= 4, { what: 'the other window receiving F8' });
    assert.match(other.output, /\(keysym 0xffc6, F9\)/);
    await desktop.waitFor(transmitting(false), { what: 'push-to-talk off the air after the marker' });
    other.child.kill();

    // Held in the window, the focus moves to another window with the key still down,
    // and the key is released there at once: the microphone goes off the air.
    other = await otherWindow();
    xdotool('windowfocus', '--sync', window);
    await desktop.waitFor('document.hasFocus()', { what: 'the page to have the focus' });
    xdotool('keydown', 'F8');
    await desktop.waitFor(transmitting(true), { what: 'push-to-talk on the air from the window' });
    await waitForVoice(web, DESKTOP, true);
    await desktop.evaluate(WATCH_OFF);
    xdotool('windowfocus', '--sync', String(Number(other.id)));
    const releasedAt = Date.now();
    xdotool('keyup', 'F8');
    // The microphone stays open for its tail after the release; the bound here only
    // tells "off soon" from "on until the window has the focus again".
    await desktop.waitFor('window.__offAt !== null', { timeoutMs: 5000, what: 'push-to-talk off the air after a release in the other window' });
    const offAfter = (await desktop.evaluate('window.__offAt')) - releasedAt;
    console.log(`push-to-talk off the air ${offAfter} ms after the release in the other window`);
    assert.ok(offAfter < 1000, `off the air ${offAfter} ms after the release`);
    await waitForVoice(web, DESKTOP, false);
    assert.equal(await desktop.evaluate('document.hasFocus()'), false);
  } finally {
    other?.child.kill();
  }
}));
