// The program's own engine (Qt 6.4's web engine, Chromium 102) paints the client as
// Debian's current Chromium does: for every theme, the computed colours of the
// avatar, the selected room, an accent text and the connection pill are the same
// in the executable as in a Chromium page of the same client on the same server.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join as joinPath } from 'node:path';

import { artifacts } from '../harness.mjs';
import { roomServersForFile, withDesktopClient } from '../room-fixture.mjs';

const THEMES = ['green', 'white', 'black', 'pink', 'red', 'blue', 'purple', 'teal', 'orange', 'graphite'];
const PARTS = {
  avatar: '.avatar',
  selectedRoom: '.room-item.is-selected',
  accentText: '.eyebrow',
  pill: '.connection-pill',
};
const PROPERTIES = ['color', 'background-color', 'background-image', 'border-top-color'];

// The parts' computed colours under `theme`, applied as the theme button does.
const paint = (theme) => `(() => {
  document.documentElement.setAttribute('data-theme', ${JSON.stringify(theme)});
  const parts = ${JSON.stringify(PARTS)};
  const properties = ${JSON.stringify(PROPERTIES)};
  const seen = {};
  for (const [name, selector] of Object.entries(parts)) {
    const element = document.querySelector(selector);
    if (!element) { seen[name] = null; continue; }
    const style = getComputedStyle(element);
    seen[name] = Object.fromEntries(properties.map((property) => [property, style.getPropertyValue(property)]));
  }
  return JSON.stringify(seen);
})()`;

const servers = roomServersForFile();

test('every theme paints the avatar, the selected room, accent text and the pill in the program as in Chromium', { timeout: 180000 }, () => withDesktopClient(servers, {}, async ({ desktop, openBrowser }) => {
  const web = await openBrowser();
  // The pill settles once the first latency probe has answered.
  for (const page of [desktop, web]) {
    await page.waitFor(`document.querySelector('.connection-pill')?.classList.contains('is-online')`, { what: 'the pill online' });
  }

  const differences = [];
  for (const theme of THEMES) {
    const program = JSON.parse(await desktop.evaluate(paint(theme)));
    const chromium = JSON.parse(await web.evaluate(paint(theme)));
    for (const part of Object.keys(PARTS)) {
      assert.ok(program[part] && chromium[part], `${part} shown in both (${theme})`);
      for (const property of PROPERTIES) {
        if (program[part][property] !== chromium[part][property]) {
          differences.push(`${theme} ${part} ${property}: program ${program[part][property]}, Chromium ${chromium[part][property]}`);
        }
      }
    }
    // Nothing the eye needs is transparent: the avatar has its gradient, the
    // selected room and the pill a background of their own.
    assert.match(program.avatar['background-image'], /linear-gradient/, theme);
    assert.notEqual(program.selectedRoom['background-color'], 'rgba(0, 0, 0, 0)', theme);
    assert.notEqual(program.pill['background-color'], 'rgba(0, 0, 0, 0)', theme);
    if (theme === 'green' || theme === 'white') {
      mkdirSync(artifacts, { recursive: true });
      writeFileSync(joinPath(artifacts, `look-program-${theme}.png`), await desktop.screenshot());
      writeFileSync(joinPath(artifacts, `look-chromium-${theme}.png`), await web.screenshot());
    }
  }
  assert.deepEqual(differences, []);
}));
