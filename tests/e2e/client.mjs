// The client as the end-to-end tests drive it over a DevTools page session, the
// same for the executable's page and a Chromium page.

import { inPage } from '../support/media-probes.mjs';
import { recordConnections } from '../support/page-scripts.mjs';

export const ROOM = 'Общий';

// Keeps every peer connection a document makes in window.__connections.
export const RECORD_CONNECTIONS = inPage(recordConnections);

// Loads `url` (or reloads) with the connection recorder in place and waits until
// the client is online with the room offered. `stored` settings are in the
// page's storage before the client reads them.
export async function openClient(page, url, { stored = {}, timeoutMs = 30000 } = {}) {
  await page.send('Page.enable');
  await page.send('Page.addScriptToEvaluateOnNewDocument', { source: RECORD_CONNECTIONS });
  if (Object.keys(stored).length) {
    await page.send('Page.addScriptToEvaluateOnNewDocument', {
      source: `for (const [key, value] of Object.entries(${JSON.stringify(stored)})) localStorage.setItem(key, value);`,
    });
  }
  if (url) await page.send('Page.navigate', { url });
  else await page.evaluate('void location.reload()');
  await page.waitFor(`!!window.__connections && [...document.querySelectorAll('button')]
    .some((b) => b.textContent === ${JSON.stringify(`Войти в «${ROOM}»`)} && !b.disabled)`,
  { timeoutMs, what: 'the client online with the room offered' });
}

// Types into a React-controlled input the way an input event would.
export function fill(page, selector, value) {
  return page.evaluate(`(() => {
    const input = document.querySelector(${JSON.stringify(selector)});
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, ${JSON.stringify(value)});
    input.dispatchEvent(new Event('input', { bubbles: true }));
  })()`);
}

// Enters the room under `name`.
export async function join(page, name) {
  await fill(page, '#display-name', name);
  await page.evaluate(`[...document.querySelectorAll('button')]
    .find((b) => b.textContent === ${JSON.stringify(`Войти в «${ROOM}»`)}).click()`);
}
