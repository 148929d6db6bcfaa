// Test harness: real Chromium with the overlay injected the way the desktop
// shell injects it (a document script on every frame, after the page message
// channel), pages served by a loopback http server and routed to the local
// origin, and every page message recorded with the URL of the frame that sent it.
import { readFileSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const OVERLAY = readFileSync(join(here, '..', 'overlay.js'), 'utf8');
export const LOCAL = 'https://qmapp.localhost';

const CHROMIUM = process.env.QUILLMOOR_CHROMIUM || '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

// The shell's page message channel, with the host end replaced by a binding
// that the test records.
const IPC_SCRIPT =
  "Object.defineProperty(window, 'ipc', { value: Object.freeze({ postMessage: s => window.__qmTestIpc(s) }) });";

const CONFIG_SCRIPT =
  'window.__QUILLMOOR_DESKTOP__ = Object.freeze({ serverUrl: "https://voice.example", version: "0.2.12" });';

function page(head, body) {
  return `<!doctype html><html lang="ru"><head><meta charset="utf-8">${head}</head><body>${body}</body></html>`;
}

const WITH_CONFIG = '<script src="/desktop-config.js"></script>';

// Every path is served to every origin; the origin decides what the overlay does.
const FIXTURES = {
  '/': page(WITH_CONFIG, '<div id="root">main page</div>'),
  '/settings': page(WITH_CONFIG, '<form id="server-form"><input name="server"></form>'),
  '/bare': page('', '<p>no desktop configuration</p>'),
  '/frames': page(WITH_CONFIG, '<iframe id="same" src="/settings"></iframe>'),
  // A push made by a script while the document is still being parsed, as
  // happens when the shell's delivery script wins the race with parsing.
  '/early-push': page(
    WITH_CONFIG +
      `<script>
        window.dialogBeforePush = document.getElementById('qm-update-dialog');
        window.__quillmoorNativeUpdate?.({"phase":"available","version":"0.3.0","notes":"- Early note","message":"","downloaded":0,"total":2000000},true);
        window.__quillmoorNativeUpdate?.({"phase":"available","version":"0.3.1","notes":"- Later note","message":"","downloaded":0,"total":2000000},false);
      </script>`,
    '<p>body parsed after the pushes</p>',
  ),
  '/desktop-config.js': CONFIG_SCRIPT,
};

function contentType(path) {
  return path.endsWith('.js') ? 'text/javascript; charset=utf-8' : 'text/html; charset=utf-8';
}

// The loopback server that holds the fixtures; it is also the one real
// "other origin" of the tests.
export async function startServer() {
  const server = createServer((request, response) => {
    const path = new URL(request.url, 'http://127.0.0.1').pathname;
    const body = FIXTURES[path];
    if (body === undefined) {
      response.writeHead(404, { 'content-type': 'text/plain' });
      response.end('not found');
      return;
    }
    response.writeHead(200, { 'content-type': contentType(path), 'cache-control': 'no-store' });
    response.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return { origin, close: () => new Promise((resolve) => server.close(resolve)) };
}

export async function startBrowser() {
  // A fresh profile for every run; nothing persists between runs.
  const userDataDir = mkdtempSync(join(tmpdir(), 'qm-overlay-chromium-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

// Hosts answered from the loopback server although the browser asks for them
// over https: the local origin and look-alikes that must not count as it.
const ROUTED_ORIGINS = new Set([
  LOCAL,
  'https://qmapp.localhost:8443',
  'http://qmapp.localhost',
  'https://qmapp.example',
]);

// One browser with the shell's document scripts, the message recorder and the
// routes, shared by the tests of a file; each test opens its own page.
export async function startEnvironment() {
  const server = await startServer();
  const browser = await startBrowser();
  const { context } = browser;
  const messages = [];
  await context.exposeBinding('__qmTestIpc', ({ page, frame }, text) => {
    messages.push({ page, url: frame.url(), text });
  });
  await context.addInitScript({ content: IPC_SCRIPT });
  await context.addInitScript({ content: OVERLAY });
  await context.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    if (url.origin === server.origin) return route.continue();
    if (!ROUTED_ORIGINS.has(url.origin)) return route.abort('blockedbyclient');
    const answer = await fetch(server.origin + url.pathname + url.search);
    return route.fulfill({
      status: answer.status,
      headers: { 'content-type': answer.headers.get('content-type') || 'text/plain' },
      body: await answer.text(),
    });
  });
  return {
    serverOrigin: server.origin,
    // Opens a page, closed again when the test ends.
    async open(t, url) {
      const page = await context.newPage();
      t.after(() => page.close());
      await page.goto(url.startsWith('/') ? LOCAL + url : url);
      return page;
    },
    // The page messages sent so far by the frames of one page, oldest first.
    async sent(page) {
      for (const frame of page.frames()) await settle(frame, messages);
      return messages.filter((m) => m.page === page);
    },
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

// The exact script text the shell runs to deliver the update status.
export function deliveryScript(record, show) {
  return 'window.__quillmoorNativeUpdate?.(' + JSON.stringify(record) + ',' + (show ? 'true' : 'false') + ');';
}

export async function push(page, record, show) {
  await page.evaluate(deliveryScript(record, show));
}

// Page messages travel asynchronously; a marker message sent after an action
// arrives after every message the action caused, so waiting for the marker
// makes "nothing else was sent" checkable without sleeping.
async function settle(frame, messages) {
  const marker = `marker-${Math.random()}`;
  await frame.evaluate((text) => window.__qmTestIpc(text), marker);
  const deadline = Date.now() + 5000;
  while (!messages.some((m) => m.text === marker)) {
    if (Date.now() > deadline) throw new Error('page messages did not arrive');
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  messages.splice(messages.findIndex((m) => m.text === marker), 1);
}

// What the dialog shows, read from the DOM in one go.
export async function dialogState(page) {
  return page.evaluate(() => {
    const byId = (id) => document.getElementById(id);
    const shown = (id) => !byId(id).hidden && byId(id).getClientRects().length > 0;
    return {
      open: byId('qm-update-dialog').open,
      title: byId('qm-update-title').textContent,
      message: byId('qm-update-message').textContent,
      version: byId('qm-update-version').textContent,
      versionShown: shown('qm-update-version'),
      changesShown: shown('qm-update-changes'),
      notes: [...byId('qm-update-notes').children].map((li) => li.textContent),
      progressShown: shown('qm-update-progress'),
      progress: byId('qm-update-progress').value,
      callNoteShown: shown('qm-update-call-note'),
      dismiss: byId('qm-update-dismiss').textContent,
      dismissDisabled: byId('qm-update-dismiss').disabled,
      installShown: shown('qm-update-install'),
      installDisabled: byId('qm-update-install').disabled,
      cancelShown: shown('qm-update-cancel'),
      updatesButton: byId('qm-check-updates').textContent,
    };
  });
}
