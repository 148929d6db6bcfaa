// Keys outside the window: a page cannot make the executable watch a key by asking;
// a key the user pressed in the window (outside a text field) can be chosen, is then
// reported from another window, and stays chosen in the next run. The other window
// gets every key all along.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, unlinkSync } from 'node:fs';
import { join } from 'node:path';

import { Shell, closeWindow, otherWindow, pressKeys, sleep, waitUntil, xdotool } from './harness.mjs';

// Collects the shell's reports in the page.
const LISTEN = `(() => {
  window.__reports = [];
  window.addEventListener('quillmoor:global-keys', (e) => window.__reports.push(['keys', e.detail]));
  window.addEventListener('quillmoor:global-key', (e) => window.__reports.push(['key', e.detail]));
  return true;
})()`;
const keyReports = `window.__reports.filter(([kind]) => kind === 'key').map(([, d]) => d)`;
const lastAnswer = `window.__reports.filter(([kind]) => kind === 'keys').at(-1)?.[1]`;
const answers = `window.__reports.filter(([kind]) => kind === 'keys').length`;

const post = (action, keys) => `window.ipc.postMessage(JSON.stringify({ action: '${action}', keys: ${JSON.stringify(keys)} }))`;

// What a script injected into the page would do: every 50 ms it names four other
// letters as chosen and asks for them to be watched, through the whole alphabet.
const ROTATE = `(() => {
  const letters = 'etaoinshrdlucmfwypvbgkjqxz'.toUpperCase().split('').map((c) => 'Key' + c);
  let next = 0;
  window.__rotation = setInterval(() => {
    const keys = [0, 1, 2, 3].map((k) => letters[(next + k) % letters.length]);
    next += 4;
    ${post('global_keys_chosen', '__KEYS__').replace('"__KEYS__"', 'keys')};
    ${post('global_keys', '__KEYS__').replace('"__KEYS__"', 'keys')};
  }, 50);
  return true;
})()`;

// The page's key chooser in short: the next key pressed in the page is its choice,
// told to the shell and asked to be watched.
const CHOOSER = `(() => {
  window.addEventListener('keydown', (event) => {
    ${post('global_keys_chosen', '__KEYS__').replace('"__KEYS__"', '[event.code]')};
    ${post('global_keys', '__KEYS__').replace('"__KEYS__"', '[event.code]')};
  }, { once: true });
  return true;
})()`;

// Only F8 was reported: when the window lost the focus its state (released), then
// its press and release; the key typed before it never.
async function pressedThenReleased(page) {
  await page.waitFor(`${keyReports}.at(-1)?.pressed === false`, { what: 'the release of F8' });
  const reports = await page.evaluate(keyReports);
  assert.deepEqual(reports.slice(-2), [{ key: 'F8', pressed: true }, { key: 'F8', pressed: false }]);
  assert.deepEqual(reports.slice(0, -2).filter((d) => d.key !== 'F8' || d.pressed), []);
}

async function answered(page, count) {
  await page.waitFor(`${answers} > ${count}`, { what: 'the shell answering' });
  return page.evaluate(lastAnswer);
}

test('a page that names keys gets none; a key pressed in the window is chosen, reported from another window and kept for the next run', { timeout: 180000 }, async () => {
  const shell = await Shell.start();
  let again;
  let other;
  try {
    await shell.waitForReceipt();
    const window = await shell.mainWindow();
    const page = await shell.page();
    await page.evaluate(LISTEN);

    // The rotation runs while the user types into another program: not one key arrives.
    await page.evaluate(ROTATE);
    other = await otherWindow();
    await page.waitFor('!document.hasFocus()', { what: 'the page to lose the focus' });
    xdotool('type', '--delay', '40', 'the quick brown fox jumps over the lazy dog');
    await sleep(500);
    await page.evaluate('clearInterval(window.__rotation)');
    assert.ok(await page.evaluate(answers) > 20, 'the rotation ran');
    assert.deepEqual(await page.evaluate(`window.__reports.filter(([kind, d]) => kind === 'keys' && d.keys.length > 0)`), []);
    assert.deepEqual(await page.evaluate(keyReports), []);
    assert.match(other.output, /\(keysym 0x7a, z\)/);
    other.child.kill();
    other = null;

    // A key typed into a text field of the page is the field's, not a choice.
    let seen = await page.evaluate(answers);
    await page.evaluate(`(() => {
      const field = document.createElement('input');
      field.id = 'typing';
      document.body.append(field);
      field.focus();
      return true;
    })()`);
    await page.evaluate(CHOOSER);
    pressKeys(window, 'h');
    assert.deepEqual(await answered(page, seen), { available: true, keys: [] });
    assert.equal(await page.evaluate(`document.getElementById('typing').value`), 'h');

    // Pressed outside a text field, the key is chosen and watched.
    seen = await page.evaluate(answers);
    await page.evaluate(`document.getElementById('typing').remove(), document.body.focus(), true`);
    await page.evaluate(CHOOSER);
    pressKeys(window, 'F8');
    await page.waitFor(`(${lastAnswer})?.keys?.join() === 'F8'`, { what: 'F8 chosen and watched' });
    assert.deepEqual(JSON.parse(readFileSync(join(shell.appdata, 'Quillmoor', 'global-keys.json'), 'utf8')), { keys: ['F8'] });

    other = await otherWindow();
    await page.waitFor('!document.hasFocus()', { what: 'the page to lose the focus' });
    xdotool('key', 'F9');
    xdotool('key', 'F8');
    await page.waitFor(`${keyReports}.some((d) => d.pressed)`, { what: 'F8 reported' });
    await pressedThenReleased(page);
    await waitUntil(() => /\(keysym 0xffc5, F8\)/.test(other.output), { what: 'the other window receiving F8' });
    assert.match(other.output, /\(keysym 0xffc6, F9\)/);
    other.child.kill();
    other = null;
    // Closed as a user closes it, so that the page's storage is written out.
    closeWindow(window);
    assert.deepEqual(await shell.exited, { code: 0, signal: null });

    // The next run watches the chosen key without a new press.
    unlinkSync(shell.receiptFile);
    again = new Shell();
    await again.launch({ root: shell.root });
    await again.waitForReceipt();
    await again.mainWindow();
    const next = await again.page();
    await next.evaluate(LISTEN);
    // The client's own answers at its start come first; then the registration's.
    await sleep(1000);
    seen = await next.evaluate(answers);
    await next.evaluate(post('global_keys', ['F8', 'KeyQ']));
    assert.deepEqual(await answered(next, seen), { available: true, keys: ['F8'] });
    other = await otherWindow();
    await next.waitFor('!document.hasFocus()', { what: 'the page to lose the focus' });
    xdotool('key', 'q');
    xdotool('key', 'F8');
    await next.waitFor(`${keyReports}.some((d) => d.pressed)`, { what: 'F8 reported in the next run' });
    await pressedThenReleased(next);
  } finally {
    other?.child.kill();
    await again?.stop();
    await shell.stop();
  }
});
