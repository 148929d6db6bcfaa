// Keys outside the window: the page registers keys, another X window takes the
// focus, and keys typed through XTEST reach the page only when registered, while
// the other window still gets them.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { Shell, otherWindow, waitUntil, xdotool } from './harness.mjs';

// Collects the shell's reports in the page.
const LISTEN = `(() => {
  window.__reports = [];
  window.addEventListener('quillmoor:global-keys', (e) => window.__reports.push(['keys', e.detail]));
  window.addEventListener('quillmoor:global-key', (e) => window.__reports.push(['key', e.detail]));
  return true;
})()`;

const register = (keys) => `window.ipc.postMessage(JSON.stringify({ action: 'global_keys', keys: ${JSON.stringify(keys)} }))`;

test('registered keys reach the page from another window; others never do', async () => {
  const shell = await Shell.start();
  let other;
  try {
    await shell.waitForReceipt();
    const page = await shell.page();
    await page.evaluate(LISTEN);
    await page.evaluate(register(['F8']));
    const [, state] = await page.waitFor(`window.__reports.find(([kind]) => kind === 'keys')`,
      { what: 'the shell answering the registration' });
    assert.deepEqual(state, { available: true, keys: ['F8'] });

    other = await otherWindow();
    // The shell and the page learn of the focus change in that order; keys typed
    // before the shell knows would count as typed into its own window.
    await page.waitFor('!document.hasFocus()', { what: 'the page to lose the focus' });
    xdotool('keydown', 'F8');
    await page.waitFor(`window.__reports.some(([kind, d]) => kind === 'key' && d.key === 'F8' && d.pressed)`,
      { what: 'F8 down reported' });
    xdotool('keyup', 'F8');
    await page.waitFor(`window.__reports.some(([kind, d]) => kind === 'key' && d.key === 'F8' && !d.pressed)`,
      { what: 'F8 up reported' });
    // A key that is not registered: typed, and then a registered one as a marker, so
    // the unregistered key would have arrived before it.
    xdotool('key', 'F9');
    xdotool('key', 'F8');
    await page.waitFor(`window.__reports.filter(([kind]) => kind === 'key').length >= 4`, { what: 'the marker key' });
    const keys = await page.evaluate(`window.__reports.filter(([kind]) => kind === 'key').map(([, d]) => d)`);
    assert.deepEqual(keys, [
      { key: 'F8', pressed: true }, { key: 'F8', pressed: false },
      { key: 'F8', pressed: true }, { key: 'F8', pressed: false },
    ]);

    // Nothing is taken away from the focused program: it got every F8 and the F9.
    // Two presses and two releases of F8 each, one of F9.
    await waitUntil(() => (other.output.match(/\(keysym 0xffc5, F8\)/g) ?? []).length >= 4,
      { what: 'the other window receiving F8' });
    assert.match(other.output, /\(keysym 0xffc6, F9\)/);
    other.child.kill();
    other = null;

    // A new page starts with nothing registered: F8 goes unreported, and a key the
    // new page registers (F9) marks the point by which it would have arrived.
    await page.evaluate('location.reload()');
    await page.waitFor(`document.readyState === 'complete' && window.__reports === undefined && !!window.ipc`,
      { what: 'the reloaded page' });
    await page.evaluate(LISTEN);
    other = await otherWindow();
    await page.waitFor('!document.hasFocus()', { what: 'the page to lose the focus' });
    xdotool('key', 'F8');
    await page.evaluate(register(['F9']));
    await page.waitFor(`window.__reports.some(([kind]) => kind === 'keys')`, { what: 'the new registration' });
    xdotool('key', 'F9');
    await page.waitFor(`window.__reports.filter(([kind]) => kind === 'key').length >= 2`, { what: 'F9 reported' });
    const after = await page.evaluate(`window.__reports.filter(([kind]) => kind === 'key').map(([, d]) => d)`);
    assert.deepEqual(after, [{ key: 'F9', pressed: true }, { key: 'F9', pressed: false }]);
  } finally {
    other?.child.kill();
    await shell.stop();
  }
});
