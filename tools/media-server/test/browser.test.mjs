// Two Chromium pages with the LiveKit client join the test media server,
// publish microphones and hear each other.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';
import { voiceLevel } from '../../../tests/support/media-probes.mjs';
import { grant, startTestServer } from './helpers.mjs';
import { startPageServer } from './smoke/page-server.mjs';

const CHROMIUM = process.env.QM_CHROMIUM ?? '/usr/bin/chromium';
let media;
let pages;
let browser;

before(async () => {
  media = await startTestServer();
  pages = await startPageServer();
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      `--ignore-certificate-errors-spki-list=${media.spki}`,
      '--use-fake-ui-for-media-stream',
      '--use-fake-device-for-media-stream',
      '--autoplay-policy=no-user-gesture-required',
      '--no-sandbox',
      '--disable-gpu',
    ],
  });
});

after(async () => {
  await browser?.close();
  await pages?.close();
  await media?.stop();
});

async function openPage() {
  const context = await browser.newContext();
  const page = await context.newPage();
  page.on('console', (m) => { if (process.env.QM_DEBUG) console.log(`[page] ${m.text()}`); });
  await page.goto(pages.url);
  return page;
}

async function waitFor(check, what, ms = 30_000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

test('two pages publish microphones and hear each other through the server', async () => {
  const a = await openPage();
  const b = await openPage();
  await a.evaluate(([url, token]) => window.join(url, token), [media.url, grant({ peerId: 'alice', name: 'Алиса' })]);
  await b.evaluate(([url, token]) => window.join(url, token), [media.url, grant({ peerId: 'bob', name: 'Боб' })]);
  for (const [page, other] of [[a, 'bob'], [b, 'alice']]) {
    await page.waitForSelector(`#${other}-audio`, { state: 'attached', timeout: 30_000 });
    const first = await page.evaluate(() => window.inboundBytes('audio'));
    await waitFor(async () => (await page.evaluate(() => window.inboundBytes('audio'))) > first + 2000, `audio bytes on ${other}'s page`);
    const level = await waitFor(async () => {
      const l = await page.evaluate(voiceLevel, { selector: `#${other}-audio`, ms: 800 });
      return l > 0.01 ? l : 0;
    }, `sound from ${other}`);
    assert.ok(level > 0.01);
  }
  const layers = media.layers();
  assert.equal(layers.length, 2);
  for (const p of layers) assert.equal(p.subscriptions.filter((s) => s.kind === 'audio').length, 1);
});
