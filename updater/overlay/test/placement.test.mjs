// Where the overlay appears and which page messages it sends.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startEnvironment, push } from './harness.mjs';

let env;
before(async () => { env = await startEnvironment(); });
after(async () => { await env?.close(); });

const texts = (messages) => messages.map((m) => m.text);
const action = (name) => JSON.stringify({ action: name });

// Fires the two background triggers in the given frame.
async function triggerBackground(frame) {
  await frame.evaluate(() => {
    document.dispatchEvent(new Event('visibilitychange'));
    window.dispatchEvent(new Event('online'));
  });
}

async function overlayIn(frame) {
  return frame.evaluate(() => ({
    bars: document.querySelectorAll('#quillmoor-desktop-controls').length,
    dialogs: document.querySelectorAll('#qm-update-dialog').length,
    hook: typeof window.__quillmoorNativeUpdate,
  }));
}

test('pages of other origins get no overlay and send nothing', async (t) => {
  const origins = [
    env.serverOrigin,
    'https://qmapp.localhost:8443',
    'http://qmapp.localhost',
    'https://qmapp.example',
  ];
  for (const origin of origins) {
    await t.test(origin, async (t) => {
      const page = await env.open(t, origin + '/settings');
      assert.equal(page.url(), origin + '/settings', 'the browser must not have rewritten the address');
      assert.deepEqual(await overlayIn(page), { bars: 0, dialogs: 0, hook: 'undefined' });
      await triggerBackground(page);
      assert.deepEqual(texts(await env.sent(page)), []);
    });
  }
});

test('a frame of the local page gets no overlay and sends nothing', async (t) => {
  const page = await env.open(t, '/frames');
  const frame = page.frames().find((f) => f !== page.mainFrame());
  await frame.waitForLoadState('domcontentloaded');
  assert.equal(frame.url(), 'https://qmapp.localhost/settings');

  assert.deepEqual(await overlayIn(page), { bars: 1, dialogs: 1, hook: 'function' });
  // The frame is on the settings path, yet it reports no readiness.
  assert.deepEqual(await overlayIn(frame), { bars: 0, dialogs: 0, hook: 'undefined' });
  await triggerBackground(frame);
  assert.deepEqual(await env.sent(page), []);

  // The same triggers in the top frame do reach the shell.
  await triggerBackground(page);
  const sent = await env.sent(page);
  assert.deepEqual(texts(sent), [action('check_updates_background'), action('check_updates_background')]);
  assert.ok(sent.every((m) => m.url === 'https://qmapp.localhost/frames'));
});

test('desktop_ready is sent once on the settings page and never on the main page', async (t) => {
  const cases = [
    { path: '/settings', expected: [action('desktop_ready')] },
    { path: '/settings?from=connect', expected: [action('desktop_ready')] },
    { path: '/', expected: [] },
  ];
  for (const { path, expected } of cases) {
    await t.test(path, async (t) => {
      const page = await env.open(t, path);
      // A status push must not make the page report readiness again.
      await push(page, { phase: 'checking' }, true);
      assert.deepEqual(texts(await env.sent(page)), expected);
    });
  }
});

test('the bar and the install button post their actions', async (t) => {
  const page = await env.open(t, '/');
  const bar = page.locator('#quillmoor-desktop-controls');
  assert.equal(await bar.locator('span').textContent(), 'QM 0.2.12');
  const server = bar.getByRole('button', { name: 'Сервер' });
  assert.equal(await server.getAttribute('title'), 'Сменить сервер и завершить текущий звонок');

  await bar.getByRole('button', { name: 'Обновления' }).click();
  await server.click();
  await push(page, { phase: 'available', version: '0.3.0', total: 1 }, true);
  await page.getByRole('button', { name: 'Обновить сейчас' }).click();

  assert.deepEqual(texts(await env.sent(page)), [
    action('check_updates'),
    action('settings'),
    action('install_update'),
  ]);
});

test('the page asks for a background check when it becomes visible or goes back online', async (t) => {
  const page = await env.open(t, '/');
  const context = page.context();

  await context.setOffline(true);
  await context.setOffline(false);
  await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
  assert.deepEqual(texts(await env.sent(page)), [
    action('check_updates_background'),
    action('check_updates_background'),
  ]);

  // A hidden page stays quiet.
  await page.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { get: () => 'hidden', configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
    window.dispatchEvent(new Event('online'));
  });
  assert.equal((await env.sent(page)).length, 2);
});
