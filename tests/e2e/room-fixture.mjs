// The start-up shared by the tests of a room: a voice server and the client's asset
// server for the whole test file, and per test the executable on that server with its
// client online, beside Chromium pages of the same client.
import { before, after } from 'node:test';

import { LOADED_MS, Shell } from './harness.mjs';
import { Chromium, startAssetServer, startVoiceServer } from './chromium.mjs';
import { openClient } from './client.mjs';

// Starts a voice server (`start`, the development one unless given) and an asset
// server pointed at it before the file's tests, and stops both after them. The
// returned object holds `voice` and `assets` while the tests run.
export function roomServersForFile({ start = startVoiceServer } = {}) {
  const servers = { voice: null, assets: null };
  before(async () => {
    servers.voice = await start();
    servers.assets = await startAssetServer(servers.voice.origin);
  });
  after(async () => {
    await servers.assets?.stop();
    await servers.voice?.stop();
  });
  return servers;
}

// Runs `body` with the executable started on `servers.voice`: its receipt written,
// its main window up and its client online with `stored` settings in the page's
// storage. `body` gets { shell, window, desktop, openBrowser }; openBrowser({ stored })
// starts a Chromium trusting the server and returns its page with the client online.
// The executable and every Chromium are stopped however `body` ends.
export async function withDesktopClient(servers, { stored } = {}, body) {
  const { voice, assets } = servers;
  const shell = await Shell.onVoiceServer(voice);
  const browsers = [];
  try {
    await shell.waitForReceipt();
    const window = await shell.mainWindow();
    const desktop = await shell.page();
    await openClient(desktop, undefined, { stored, timeoutMs: LOADED_MS });
    const openBrowser = async ({ stored: browserStored } = {}) => {
      const browser = await Chromium.start({ spki: voice.spki });
      browsers.push(browser);
      const page = await browser.page();
      await openClient(page, `${assets.url}/`, { stored: browserStored, timeoutMs: LOADED_MS });
      return page;
    };
    return await body({ shell, window, desktop, openBrowser });
  } finally {
    for (const browser of browsers) await browser.stop();
    await shell.stop();
  }
}
