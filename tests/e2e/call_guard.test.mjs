// No call is lost by accident: in a call, Ctrl+L and F5 ask first (the page shows
// the question; staying keeps the call, leaving goes on), and the context menu is
// the edit menu in text fields and nothing elsewhere.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';

import { Shell, answerPrompt, pressKeys, sleep, waitUntil, xdotool } from './harness.mjs';
import { startVoiceServer } from './chromium.mjs';
import { join, openClient } from './client.mjs';

let voice;
before(async () => {
  voice = await startVoiceServer();
});
after(async () => {
  await voice?.stop();
});

const question = `document.querySelector('dialog.leave-call[open]')?.textContent ?? ''`;
const inCall = `!!document.querySelector('.control-bar')`;
const pressInDialog = (label) => `[...document.querySelectorAll('dialog.leave-call button')].find((b) => b.textContent === ${JSON.stringify(label)}).click()`;

test('in a call Ctrl+L and F5 ask first; staying keeps the call, leaving opens the settings', { timeout: 180000 }, async () => {
  const shell = await Shell.onVoiceServer(voice);
  try {
    await shell.waitForReceipt();
    const window = await shell.mainWindow();
    const page = await shell.page();
    await openClient(page);
    await Promise.all([join(page, 'Десктоп'), answerPrompt(shell, 'Return', 'the microphone prompt')]);
    await page.waitFor(inCall, { timeoutMs: 30000, what: 'the call' });

    pressKeys(window, 'ctrl+l');
    await page.waitFor(`${question}.includes('Выйти из комнаты и открыть настройки сервера?')`, { what: 'the question before the settings' });
    await page.evaluate(pressInDialog('Остаться в комнате'));
    await page.waitFor(`!document.querySelector('dialog.leave-call[open]')`, { what: 'the question closed' });
    assert.equal(await page.evaluate(inCall), true);
    assert.equal(await page.evaluate('location.pathname'), '/');

    pressKeys(window, 'F5');
    await page.waitFor(`${question}.includes('Выйти из комнаты и перезагрузить страницу?')`, { what: 'the question before a reload' });
    pressKeys(window, 'Escape');
    await page.waitFor(`!document.querySelector('dialog.leave-call[open]')`, { what: 'the question closed by Esc' });
    await sleep(500);
    assert.equal(await page.evaluate(inCall), true);

    pressKeys(window, 'ctrl+l');
    await page.waitFor(`${question}.length > 0`, { what: 'the question again' });
    await page.evaluate(pressInDialog('Выйти'));
    await page.waitFor(`location.pathname === '/settings' && document.readyState === 'complete' && !!document.getElementById('server')`,
      { what: 'the settings page after leaving' });
  } finally {
    await shell.stop();
  }
});

test('the context menu: the edit commands in a text field, nothing elsewhere', { timeout: 90000 }, async () => {
  const shell = await Shell.start();
  try {
    await shell.waitForReceipt();
    const window = await shell.mainWindow();
    const page = await shell.page();
    await page.waitFor(`!!document.getElementById('display-name')`, { what: 'the name field' });
    // A menu is a top-level window of its own, named after the program, mapped while open.
    const menus = () => {
      const tree = execFileSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' });
      return [...tree.matchAll(/(0x[0-9a-f]+) "Quillmoor": \("quillmoor" "Quillmoor"\)/g)].map((match) => match[1])
        .filter((id) => /Map State: IsViewable/.test(execFileSync('xwininfo', ['-id', id], { encoding: 'utf8' })));
    };
    const rightClickAt = async (selector) => {
      const [x, y] = JSON.parse(await page.evaluate(`(() => {
        const box = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
        return JSON.stringify([Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2)]);
      })()`));
      xdotool('mousemove', '--window', window, String(x), String(y));
      xdotool('click', '3');
    };

    await rightClickAt('.welcome-heading');
    await sleep(800);
    assert.deepEqual(menus(), [], 'no menu outside text fields');

    await rightClickAt('#display-name');
    const [menu] = await waitUntil(() => (menus().length ? menus() : null), { what: 'the edit menu in the name field' });
    assert.ok(menu);
    xdotool('key', 'Escape');
    await waitUntil(() => menus().length === 0, { what: 'the menu closed' });
  } finally {
    await shell.stop();
  }
});
