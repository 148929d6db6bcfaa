// Dialogs in the program's own engine (Chromium 102; the browser tests check the same
// in a current Chromium): opened from the keyboard, a dialog takes the focus, keeps it
// inside on Tab and Shift+Tab, closes on Esc and gives the focus back to the button
// that opened it, with real key presses in the program's window.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { pressKeys } from '../harness.mjs';
import { roomServersForFile, withDesktopClient } from '../room-fixture.mjs';

const DIALOGS = [
  { opener: 'Темы оформления', dialog: 'dialog.theme-picker' },
  { opener: 'Звуковые оповещения', dialog: 'dialog.sounds-dialog' },
];

// What has the focus: inside the dialog, the opener, or something else (named for the failure).
const focusIn = (dialog, opener) => `(() => {
  const active = document.activeElement;
  if (document.querySelector(${JSON.stringify(dialog)})?.contains(active)) return 'dialog';
  if (active?.getAttribute('aria-label') === ${JSON.stringify(opener)}) return 'opener';
  return active ? active.tagName + '.' + active.className : 'nothing';
})()`;

const servers = roomServersForFile();

test('dialogs opened from the keyboard keep the focus inside and give it back on Esc in the program', { timeout: 180000 }, () => withDesktopClient(servers, {}, async ({ window, desktop }) => {
  for (const { opener, dialog } of DIALOGS) {
    await desktop.evaluate(`document.querySelector('button[aria-label=${JSON.stringify(opener)}]').focus()`);
    assert.equal(await desktop.evaluate(focusIn(dialog, opener)), 'opener', opener);
    pressKeys(window, 'Return');
    await desktop.waitFor(`document.querySelector(${JSON.stringify(dialog)})?.open === true`, { what: `${opener}: open` });
    assert.equal(await desktop.evaluate(focusIn(dialog, opener)), 'dialog', `${opener}: the focus moved in`);

    // More Tabs than the dialog has controls, then as many back: the focus never leaves.
    for (const key of ['Tab', 'shift+Tab']) {
      for (let i = 0; i < 12; i += 1) {
        pressKeys(window, key);
        assert.equal(await desktop.evaluate(focusIn(dialog, opener)), 'dialog', `${opener}: ${key} ${i + 1}`);
      }
    }

    pressKeys(window, 'Escape');
    await desktop.waitFor(`document.querySelector(${JSON.stringify(dialog)})?.open === false`, { what: `${opener}: closed` });
    await desktop.waitFor(`${focusIn(dialog, opener)} === 'opener'`, { what: `${opener}: the focus back on its button` });
  }
}));
