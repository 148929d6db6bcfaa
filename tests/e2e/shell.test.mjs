// The real executable under Xvfb: start-up, page messages, shortcuts, the connect
// sequence, the startup notice, the web view's policies and the start-up failure.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync, writeFileSync, existsSync, unlinkSync, mkdirSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';

import { Shell, TITLE, answerPrompt, closeWindow, artifacts, executableRealPath, pressKeys, sleep, waitUntil, xdotool } from './harness.mjs';

const NOTICE_TAIL = ' Использован стандартный сервер; адрес можно изменить кнопкой «Сервер».';
const HOST_HTTPS_TEXT = 'Для Quillmoor нужен HTTPS-адрес без логина и пароля.';

// Runs `body` with a started shell and always stops the shell afterwards.
async function withShell(options, body) {
  const shell = await Shell.start(options);
  try {
    await body(shell);
  } finally {
    await shell.stop();
  }
}

function saveScreenshot(name, png) {
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(join(artifacts, name), png);
}

// Posts page messages in order; once the last one (which navigates) has been handled,
// every earlier one has been handled too.
async function postInOrder(page, messages) {
  await page.evaluate(`(${JSON.stringify(messages)}).forEach((m) => window.ipc.postMessage(m))`);
}

// A shell navigation may first rewrite the old document's address and then reload,
// so the address alone does not show that the new document is there: its own
// content does (the settings form, or the client's root element).
async function waitForUrl(page, url) {
  const target = JSON.stringify(url);
  const own = url.endsWith('/settings') ? "document.getElementById('server')" : "document.getElementById('root')";
  await page.waitFor(`location.href === ${target} && document.readyState === 'complete' && !!${own}`, { what: url });
}

test('start: the client page loads, desktop_ready writes the receipt once', { timeout: 90000 }, async () => withShell({}, async (shell) => {
  const receipt = JSON.parse(await shell.waitForReceipt());
  assert.deepEqual(Object.keys(receipt), ['version', 'processId', 'executable']);
  assert.equal(receipt.version, '0.2.12');
  assert.equal(receipt.processId, shell.process.pid);
  assert.equal(receipt.executable, executableRealPath());

  const page = await shell.page();
  await waitForUrl(page, 'qmapp://localhost/');
  const config = await page.evaluate('window.__QUILLMOOR_DESKTOP__');
  assert.deepEqual(config, { serverUrl: 'https://quillmoor.lan', version: '0.2.12' });
  // The page message channel is the frozen, non-writable window.ipc.
  assert.equal(await page.evaluate(`(() => { const d = Object.getOwnPropertyDescriptor(window, 'ipc');
    return !d.writable && !d.configurable && Object.isFrozen(window.ipc); })()`), true);
  saveScreenshot('main-page.png', await page.screenshot());

  // A second desktop_ready in the same process writes nothing.
  unlinkSync(shell.receiptFile);
  await postInOrder(page, ['{"action":"desktop_ready"}', '{"action":"settings"}']);
  await waitForUrl(page, 'qmapp://localhost/settings');
  assert.equal(shell.receipt(), null);
  assert.equal(shell.windows(`^${TITLE}$`).length, 1);
}));

// What the test set-up itself makes the engine print (no sandbox as root, the
// remote debugging port); everything else would be the program's.
const HARNESS_LINES = [/^Sandboxing disabled by user\.$/, /^DevTools listening on /, /^Remote debugging server started successfully/];
const ownLines = (shell) => `${shell.stdout}\n${shell.stderr}`.split('\n').filter((line) => line.trim() && !HARNESS_LINES.some((re) => re.test(line)));

test('a normal start prints nothing; QUILLMOOR_VERBOSE brings the engine\'s log back', { timeout: 120000 }, async () => {
  await withShell({ env: { QUILLMOOR_VERBOSE: null } }, async (shell) => {
    await shell.waitForReceipt();
    const page = await shell.page();
    await waitForUrl(page, 'qmapp://localhost/');
    await page.evaluate(`console.log('a page message'), console.warn('a page warning'), true`);
    await sleep(3000);
    assert.deepEqual(ownLines(shell), []);
  });
  await withShell({ env: { QUILLMOOR_VERBOSE: '1' } }, async (shell) => {
    await shell.waitForReceipt();
    const page = await shell.page();
    await page.evaluate(`console.warn('a page warning'), true`);
    await waitUntil(() => ownLines(shell).some((line) => line.includes('a page warning')), { what: "the page's console in the terminal" });
    assert.ok(ownLines(shell).some((line) => /qt\.webenginecontext|GL Type/.test(line)), ownLines(shell).join('\n'));
  });
});

test('with QUILLMOOR_TEST_HIDDEN no window is mapped, yet desktop_ready arrives', { timeout: 90000 }, async () => withShell({ hidden: true }, async (shell) => {
  await shell.waitForReceipt();
  assert.deepEqual(shell.windows(`^${TITLE}$`), []);
  assert.equal(shell.process.exitCode, null);
}));

const SAVED = '{\n  "serverUrl": "https://voice.example:8443"\n}';
test('Ctrl+L opens the settings page; connect saves the origin or shows the host text', { timeout: 90000 }, async () => withShell({ settings: SAVED }, async (shell) => {
  const saved = SAVED;
  await shell.waitForReceipt();
  const window = await shell.mainWindow();
  const page = await shell.page();

  pressKeys(window, 'ctrl+l');
  await waitForUrl(page, 'qmapp://localhost/settings');
  assert.equal(await page.evaluate(`document.getElementById('server').value`), 'https://voice.example:8443');
  // The desktop control bar is injected into the settings page too.
  assert.equal(await page.evaluate(`document.querySelector('#quillmoor-desktop-controls #qm-check-updates')?.textContent`),
    'Обновления');
  saveScreenshot('settings-page.png', await page.screenshot());

  // An http address reaches the host (the page's own check is bypassed here) and
  // is refused there: the host's text in the status line, nothing changed.
  await page.evaluate(`window.ipc.postMessage(JSON.stringify({ action: 'connect', url: 'http://voice.example' }))`);
  await page.waitFor(`document.getElementById('status').textContent === ${JSON.stringify(HOST_HTTPS_TEXT)}`,
    { what: 'the host text in the status line' });
  assert.equal(readFileSync(shell.settingsFile, 'utf8'), saved);
  assert.equal(await page.evaluate('location.href'), 'qmapp://localhost/settings');

  // The user's way: type an address and submit the form.
  await page.evaluate(`(() => {
    const input = document.getElementById('server');
    input.value = '  HTTPS://New.Example:443/room?x#y ';
    document.getElementById('connect').requestSubmit();
  })()`);
  await waitForUrl(page, 'qmapp://localhost/');
  assert.equal(readFileSync(shell.settingsFile, 'utf8'), '{\n  "serverUrl": "https://new.example"\n}');
  // XMLHttpRequest: Qt WebEngine 6.4's fetch() does not load custom schemes.
  const script = await page.evaluate(`new Promise((resolve, reject) => {
    const request = new XMLHttpRequest();
    request.open('GET', '/desktop-config.js');
    request.onload = () => resolve(request.responseText);
    request.onerror = reject;
    request.send();
  })`);
  assert.match(script, /"serverUrl"\s*:\s*"https:\/\/new\.example"/);
  assert.equal(await page.evaluate('window.__QUILLMOOR_DESKTOP__.serverUrl'), 'https://new.example');
}));

test('a page that rewrites its address to /settings cannot connect; the real settings page can', { timeout: 90000 }, async () => withShell({ settings: SAVED }, async (shell) => {
  await shell.waitForReceipt();
  const page = await shell.page();
  await waitForUrl(page, 'qmapp://localhost/');
  const desktopConfig = `new Promise((resolve, reject) => {
    const request = new XMLHttpRequest();
    request.open('GET', '/desktop-config.js');
    request.onload = () => resolve(request.responseText);
    request.onerror = reject;
    request.send();
  })`;
  // The client page takes the settings page's address in every same-document way and
  // asks to connect after each; a last "settings" message marks the point by which
  // every earlier one was handled.
  await page.evaluate(`(() => {
    const connect = () => window.ipc.postMessage(JSON.stringify({ action: 'connect', url: 'https://attacker.example' }));
    history.replaceState(null, '', '/settings');
    connect();
    history.pushState(null, '', '/settings?from=push');
    connect();
    location.hash = '#x';
    connect();
    window.ipc.postMessage('{"action":"settings"}');
  })()`);
  await waitForUrl(page, 'qmapp://localhost/settings');
  assert.equal(readFileSync(shell.settingsFile, 'utf8'), SAVED);
  assert.match(await page.evaluate(desktopConfig), /"serverUrl"\s*:\s*"https:\/\/voice\.example:8443"/);
  assert.equal(await page.evaluate(`document.getElementById('server').value`), 'https://voice.example:8443');

  // The settings page that the shell opened still connects, also after its own
  // address was rewritten to another path.
  await page.evaluate(`(() => {
    history.replaceState(null, '', '/');
    document.getElementById('server').value = 'https://new.example';
    document.getElementById('connect').requestSubmit();
  })()`);
  await waitUntil(() => readFileSync(shell.settingsFile, 'utf8') === '{\n  "serverUrl": "https://new.example"\n}',
    { what: 'the address saved from the settings page' });
  await waitForUrl(page, 'qmapp://localhost/');
  assert.match(await page.evaluate(desktopConfig), /"serverUrl"\s*:\s*"https:\/\/new\.example"/);
}));

test('the settings page tells a word that is no address in Russian; Esc leaves it without saving', { timeout: 90000 }, async () => withShell({ settings: SAVED }, async (shell) => {
  await shell.waitForReceipt();
  const window = await shell.mainWindow();
  const page = await shell.page();
  await postInOrder(page, ['{"action":"settings"}']);
  await waitForUrl(page, 'qmapp://localhost/settings');
  await page.evaluate(`(() => {
    document.getElementById('server').value = 'myserver';
    document.getElementById('connect').requestSubmit();
  })()`);
  assert.equal(await page.evaluate(`document.getElementById('status').textContent`),
    'Укажи полный HTTPS-адрес, например https://quillmoor.lan');
  await page.evaluate(`document.getElementById('server').value = 'https://other.example'`);
  pressKeys(window, 'Escape');
  await waitForUrl(page, 'qmapp://localhost/');
  assert.equal(readFileSync(shell.settingsFile, 'utf8'), SAVED);
}));

test('an unreachable server is named and told, with the way to the server settings', { timeout: 90000 }, async () => withShell({ settings: '{"serverUrl": "https://127.0.0.1:1"}' }, async (shell) => {
  await shell.waitForReceipt();
  const page = await shell.page();
  await page.waitFor(`document.querySelector('.connection-status')?.textContent.startsWith('Не удаётся подключиться к https://127.0.0.1:1: ')`,
    { timeoutMs: 30000, what: 'the failing server told on the room screen' });
  await page.evaluate(`[...document.querySelectorAll('.connection-status button')].find((b) => b.textContent === 'Настройки сервера').click()`);
  await waitForUrl(page, 'qmapp://localhost/settings');
  assert.equal(await page.evaluate(`document.getElementById('server').value`), 'https://127.0.0.1:1');
}));

test('shortcuts sit on physical keys: with Dvorak the key labelled N opens settings', { timeout: 90000 }, async () => withShell({}, async (shell) => {
  await shell.waitForReceipt();
  const window = await shell.mainWindow();
  const page = await shell.page();
  await waitForUrl(page, 'qmapp://localhost/');
  execFileSync('setxkbmap', ['-layout', 'us', '-variant', 'dvorak']);
  try {
    // Dvorak puts "l" on the physical P key: no shortcut.
    pressKeys(window, 'ctrl+l');
    await sleep(700);
    assert.equal(await page.evaluate('location.href'), 'qmapp://localhost/');
    // ...and "n" on the physical L key.
    pressKeys(window, 'ctrl+n');
    await waitForUrl(page, 'qmapp://localhost/settings');
  } finally {
    execFileSync('setxkbmap', ['-layout', 'us']);
  }
}));

test('a damaged settings file: the notice goes out at the first desktop_ready only', { timeout: 90000 }, async () => withShell({ settings: '{"serverUrl": ' }, async (shell) => {
  await shell.waitForReceipt();
  const window = await shell.mainWindow();
  const page = await shell.page();
  // Record every push the shell makes into the next documents.
  await page.send('Page.enable');
  await page.send('Page.addScriptToEvaluateOnNewDocument', {
    source: `(() => {
      const pushes = [];
      let inner;
      Object.defineProperty(window, '__testPushes', { value: pushes });
      Object.defineProperty(window, '__quillmoorNativeUpdate', {
        configurable: true,
        get: () => (status, show) => { pushes.push({ status, show }); inner?.(status, show); },
        set: (value) => { inner = value; },
      });
    })();`,
  });
  // F5 reloads; the new document's desktop_ready gets the kept status, not opened again.
  pressKeys(window, 'F5');
  const pushes = await page.waitFor(`window.__testPushes?.length ? window.__testPushes : null`,
    { what: 'a status push after reload' });
  assert.equal(pushes.length, 1);
  const { status, show } = pushes[0];
  assert.equal(show, false);
  assert.equal(status.phase, 'notice');
  assert.ok(status.message.startsWith('Файл настроек повреждён: '), status.message);
  assert.ok(status.message.endsWith(NOTICE_TAIL), status.message);
  assert.deepEqual(Object.keys(status), ['phase', 'version', 'notes', 'message', 'downloaded', 'total']);
  // The default origin is in force, and the damaged file was left alone.
  assert.equal(await page.evaluate('window.__QUILLMOOR_DESKTOP__.serverUrl'), 'https://quillmoor.lan');
  assert.equal(readFileSync(shell.settingsFile, 'utf8'), '{"serverUrl": ');
}));

test('full screen from the page takes the window to the full screen; Esc brings it back', { timeout: 90000 }, async () => withShell({}, async (shell) => {
  await shell.waitForReceipt();
  const window = await shell.mainWindow();
  const page = await shell.page();
  await waitForUrl(page, 'qmapp://localhost/');
  await page.evaluate(`(() => {
    const tile = document.createElement('div');
    tile.id = 'tile';
    tile.style.background = 'black';
    document.body.append(tile);
    return true;
  })()`);
  await page.send('Runtime.evaluate', { expression: `document.getElementById('tile').requestFullscreen()`, userGesture: true, awaitPromise: true });
  // (The test display has no window manager, which is what resizes a window to
  // the full screen: the window keeps its size here.)
  await page.waitFor(`document.fullscreenElement?.id === 'tile'`, { what: 'the tile on the full screen' });
  xdotool('windowfocus', '--sync', window);
  xdotool('key', 'Escape');
  await page.waitFor(`!document.fullscreenElement && innerWidth === 1180`, { what: 'the full screen left' });
}));

test('the page stays local: outside navigations, new windows, zoom and permissions', { timeout: 90000 }, async () => withShell({}, async (shell) => {
  await shell.waitForReceipt();
  const window = await shell.mainWindow();
  const page = await shell.page();
  await waitForUrl(page, 'qmapp://localhost/');
  await page.evaluate('window.__marker = 1');

  for (const target of ['https://example.com/', 'https://qmapp.localhost:8443/', 'http://qmapp.localhost/']) {
    await page.evaluate(`location.href = ${JSON.stringify(target)}`);
    await sleep(600);
    assert.equal(await page.evaluate('location.href + ":" + window.__marker'), 'qmapp://localhost/:1', target);
  }

  assert.equal(await page.evaluate(`window.open('https://example.com/') === null && window.open('', '', 'width=1000,height=650') === null`), true,
    'a refused window is null to the page');
  await page.evaluate(`(() => { const a = document.createElement('a'); a.href = 'https://example.com/';
    a.target = '_blank'; document.body.append(a); a.click(); })()`);
  await sleep(600);
  const targets = await (await fetch(`http://127.0.0.1:${shell.port}/json/list`)).json();
  assert.deepEqual(targets.filter((t) => t.type === 'page').map((t) => t.url), ['qmapp://localhost/']);
  assert.equal(shell.windows().length, 1);

  // Ctrl+wheel and Ctrl+plus leave the zoom alone.
  xdotool('mousemove', '--window', window, '300', '300');
  pressKeys(window, 'ctrl+plus', 'ctrl+equal');
  xdotool('keydown', 'ctrl');
  xdotool('click', '--repeat', '3', '4');
  xdotool('keyup', 'ctrl');
  await sleep(400);
  assert.equal(await page.evaluate('window.devicePixelRatio'), 1);

  // Geolocation and notifications are denied at once, without a prompt.
  assert.equal(await page.evaluate(`new Promise((resolve) => navigator.geolocation.getCurrentPosition(
    () => resolve('granted'), (error) => resolve('denied:' + error.code)))`), 'denied:1');
  assert.equal(await page.evaluate('Notification.requestPermission()'), 'denied');
  assert.equal(shell.windows().length, 1);

  // The https form of the local origin is served as the local origin.
  await page.evaluate(`location.href = 'https://qmapp.localhost/settings'`);
  await waitForUrl(page, 'qmapp://localhost/settings');
}));

const FAKE_DEVICES = { QTWEBENGINE_CHROMIUM_FLAGS: '--use-fake-device-for-media-stream' };
const askFor = (constraints) => `navigator.mediaDevices.getUserMedia(${constraints}).then(
  (stream) => { stream.getTracks().forEach((t) => t.stop()); return 'granted'; }, (e) => e.name)`;

test('microphone access is asked once by our own prompt, remembered in later runs, and asked again once forgotten on the settings page', { timeout: 120000 }, async () => {
  let shell = await Shell.start({ env: FAKE_DEVICES });
  try {
    await shell.waitForReceipt();
    const window = await shell.mainWindow();
    let page = await shell.page();
    await waitForUrl(page, 'qmapp://localhost/');
    const ask = askFor('{ audio: true }');
    await page.evaluate(`void (window.__first = ${ask})`);
    await answerPrompt(shell, 'Escape', 'the microphone prompt');
    assert.equal(await page.evaluate('window.__first'), 'NotAllowedError');
    // Remembered for the run: no second prompt.
    assert.equal(await page.evaluate(ask), 'NotAllowedError');
    assert.deepEqual(shell.windows('^Quillmoor$'), []);

    // And for the next run, kept in the web view data folder.
    closeWindow(window);
    assert.deepEqual(await shell.exited, { code: 0, signal: null });
    unlinkSync(shell.receiptFile);
    const root = shell.root;
    shell = new Shell();
    await shell.launch({ root, env: FAKE_DEVICES });
    await shell.waitForReceipt();
    await shell.mainWindow();
    page = await shell.page();
    await waitForUrl(page, 'qmapp://localhost/');
    assert.equal(await page.evaluate(ask), 'NotAllowedError');
    assert.deepEqual(shell.windows('^Quillmoor$'), []);

    // Forgotten on the settings page: asked again.
    await postInOrder(page, ['{"action":"settings"}']);
    await waitForUrl(page, 'qmapp://localhost/settings');
    await page.evaluate(`document.getElementById('forget').click()`);
    await page.waitFor(`document.getElementById('status').textContent.startsWith('Разрешения для микрофона и камеры сброшены')`,
      { what: 'the settings page saying the answers are forgotten' });
    await page.evaluate(`document.getElementById('back').click()`);
    await waitForUrl(page, 'qmapp://localhost/');
    await page.evaluate(`void (window.__again = ${ask})`);
    await answerPrompt(shell, 'Return', 'the microphone prompt after forgetting');
    assert.equal(await page.evaluate('window.__again'), 'granted');
  } finally {
    await shell.stop();
  }
});

test('capture prompts: a withdrawn request closes its prompt, a refused camera refuses camera and microphone together', { timeout: 120000 }, async () => withShell({ env: FAKE_DEVICES }, async (shell) => {
  await shell.waitForReceipt();
  await shell.mainWindow();
  const page = await shell.page();
  await waitForUrl(page, 'qmapp://localhost/');

  // The page asks and then goes away while the prompt is open: the prompt closes by
  // itself and nothing is remembered.
  await page.evaluate(`void (window.__withdrawn = ${askFor('{ audio: true }')})`);
  await shell.waitForWindow('^Quillmoor$', 'the microphone prompt');
  await page.evaluate('location.reload()');
  await waitUntil(() => shell.windows('^Quillmoor$').length === 0, { what: 'the withdrawn prompt to close' });
  await waitForUrl(page, 'qmapp://localhost/');

  // The camera is refused ...
  await page.evaluate(`void (window.__camera = ${askFor('{ video: true }')})`);
  await answerPrompt(shell, 'Escape', 'the camera prompt');
  assert.equal(await page.evaluate('window.__camera'), 'NotAllowedError');
  // ... so camera and microphone together are refused at once, with no prompt.
  assert.equal(await page.evaluate(askFor('{ audio: true, video: true }')), 'NotAllowedError');
  assert.deepEqual(shell.windows('^Quillmoor$'), []);
  // The microphone alone was never decided (its first prompt was withdrawn): asked
  // again, and granted.
  await page.evaluate(`void (window.__microphone = ${askFor('{ audio: true }')})`);
  await answerPrompt(shell, 'Return', 'the microphone prompt');
  assert.equal(await page.evaluate('window.__microphone'), 'granted');
}));

test('a capture request from a frame of another origin is refused without a prompt', { timeout: 90000 }, async () => withShell({ env: FAKE_DEVICES }, async (shell) => {
  // A frame of another origin that asks for the microphone as soon as it loads and
  // tells its parent the outcome. Local pages allow no frames at all, so the test
  // lifts the page policy through DevTools to let one in.
  const server = createServer((_req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(`<script>navigator.mediaDevices.getUserMedia({ audio: true }).then(
      (s) => { s.getTracks().forEach((t) => t.stop()); parent.postMessage('granted', '*'); },
      (e) => parent.postMessage(e.name, '*'));</script>`);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  try {
    await shell.waitForReceipt();
    await shell.mainWindow();
    const page = await shell.page();
    await waitForUrl(page, 'qmapp://localhost/');
    await page.send('Page.enable');
    await page.send('Page.setBypassCSP', { enabled: true });
    await page.evaluate('location.reload()');
    await waitForUrl(page, 'qmapp://localhost/');
    const answer = await page.evaluate(`new Promise((resolve) => {
      window.addEventListener('message', (event) => resolve(event.data));
      setTimeout(() => resolve('no answer; frames: ' + document.querySelectorAll('iframe').length), 20000);
      const frame = document.createElement('iframe');
      frame.allow = 'microphone';
      frame.src = 'http://127.0.0.1:${server.address().port}/';
      document.body.append(frame);
    })`);
    assert.equal(answer, 'NotAllowedError');
    assert.deepEqual(shell.windows('^Quillmoor$'), [], 'no prompt was shown');
  } finally {
    server.close();
  }
}));

test('the page policy blocks a foreign script and plain-http connections and reports them', { timeout: 90000 }, async () => withShell({}, async (shell) => {
  await shell.waitForReceipt();
  const page = await shell.page();
  await waitForUrl(page, 'qmapp://localhost/');
  assert.match(await page.evaluate(`document.querySelector('head > meta[http-equiv="Content-Security-Policy"]')?.content ?? ''`),
    /^default-src 'self'; script-src 'self'.*connect-src 'self' https: wss:.*frame-src 'none'; base-uri 'self'$/);
  const outcome = await page.evaluate(`new Promise((resolve) => {
    const seen = new Set();
    const done = () => resolve({ seen: [...seen].sort(), ran: window.__foreign === 1 });
    document.addEventListener('securitypolicyviolation', (event) => {
      seen.add(event.effectiveDirective + ' ' + event.blockedURI);
      if (seen.size === 3) done();
    });
    setTimeout(done, 15000);
    const script = document.createElement('script');
    script.src = 'https://example.com/foreign.js';
    document.head.append(script);
    fetch('http://127.0.0.1:9/plain').catch(() => {});
    try { new WebSocket('ws://127.0.0.1:9/plain'); } catch {}
  })`);
  assert.deepEqual(outcome, {
    seen: ['connect-src http://127.0.0.1:9/plain', 'connect-src ws://127.0.0.1:9/plain', 'script-src-elem https://example.com/foreign.js'],
    ran: false,
  });
}));

test('without a local data folder the start fails with a message box and exit code 1', { timeout: 90000 }, async () => withShell({ local: false, receipt: false, env: { HOME: null, XDG_DATA_HOME: null } }, async (shell) => {
  const box = await shell.waitForWindow('^Quillmoor$', 'the failure message box');
  await waitUntil(() => shell.stderr, { what: 'the stderr line' });
  assert.equal(shell.stderr, 'Quillmoor: Windows не сообщил путь к LocalAppData.\n');
  assert.equal(shell.process.exitCode, null, 'the process waits for the box');
  xdotool('windowfocus', '--sync', box);
  xdotool('key', 'Return');
  const { code } = await shell.exited;
  assert.equal(code, 1);
}));

// The page targets of the engine, from the browser side: it answers while a page's
// own main thread is stuck.
async function pageUrls(shell) {
  const list = await (await fetch(`http://127.0.0.1:${shell.port}/json/list`)).json();
  return list.filter((t) => t.type === 'page').map((t) => t.url);
}

test('a page whose main thread is stuck still leaves for the settings page on Ctrl+L', { timeout: 90000 }, async () => withShell({}, async (shell) => {
  await shell.waitForReceipt();
  const window = await shell.mainWindow();
  const page = await shell.page();
  await waitForUrl(page, 'qmapp://localhost/');
  // The page's main thread never returns from this script.
  page.send('Runtime.evaluate', { expression: 'for (;;) {}' }).catch(() => {});
  await waitUntil(async () => {
    try {
      const answered = await Promise.race([page.send('Runtime.evaluate', { expression: '1' }).then(() => true),
        sleep(500).then(() => false)]);
      return !answered;
    } catch {
      return false;
    }
  }, { what: 'the page to stop answering' });
  pressKeys(window, 'ctrl+l');
  await waitUntil(async () => (await pageUrls(shell)).includes('qmapp://localhost/settings'),
    { timeoutMs: 30000, what: 'the settings page' });
}));

test('the page bridge is not installed in sub-frames', { timeout: 90000 }, async () => withShell({}, async (shell) => {
  await shell.waitForReceipt();
  const page = await shell.page();
  await waitForUrl(page, 'qmapp://localhost/');
  const contexts = [];
  page.on((m) => {
    if (m.method === 'Runtime.executionContextCreated') contexts.push(m.params.context);
  });
  await page.send('Runtime.enable');
  await page.evaluate(`new Promise((resolve) => {
    const frame = document.createElement('iframe');
    frame.srcdoc = '<p>frame</p>';
    frame.onload = () => resolve(true);
    document.body.appendChild(frame);
  })`);
  const { frameTree } = await page.send('Page.getFrameTree');
  const child = frameTree.childFrames?.[0]?.frame.id;
  assert.ok(child, 'the sub-frame exists');
  const inFrame = (type) => contexts.filter((c) => c.auxData?.frameId === child && c.auxData?.type === type);
  await waitUntil(() => inFrame('default').length > 0, { what: "the sub-frame's script context" });
  const evaluateIn = async (context, expression) =>
    (await page.send('Runtime.evaluate', { expression, contextId: context.id, returnByValue: true })).result.value;
  // The document scripts do run in the sub-frame (its window.ipc exists)...
  assert.equal(await evaluateIn(inFrame('default')[0], 'typeof window.ipc'), 'object');
  // ...but no bridge waits there for a host channel that never comes.
  for (const context of inFrame('isolated')) {
    assert.equal(await evaluateIn(context, 'typeof QWebChannel'), 'undefined', `isolated world ${context.name}`);
  }
  // The top frame's bridge still carries messages.
  await page.evaluate(`window.ipc.postMessage(JSON.stringify({ action: 'settings' }))`);
  await waitForUrl(page, 'qmapp://localhost/settings');
}));

test('AltGr released while another window has the focus does not keep Ctrl+L disabled', { timeout: 90000 }, async () => withShell({}, async (shell) => {
  await shell.waitForReceipt();
  const window = await shell.mainWindow();
  const page = await shell.page();
  await waitForUrl(page, 'qmapp://localhost/');
  // A layout whose right Alt is AltGr (ISO_Level3_Shift), and a second window.
  execFileSync('setxkbmap', ['-layout', 'de']);
  const other = spawn('xmessage', ['-geometry', '+0+0', 'other window'], { stdio: 'ignore' });
  try {
    const otherWindow = await waitUntil(() => xdotool('search', '--onlyvisible', '--classname', 'xmessage').split('\n')[0],
      { what: 'the other window' });
    // Right Alt (keycode 108) goes down in Quillmoor's window and comes up in the other.
    xdotool('windowfocus', '--sync', window);
    xdotool('keydown', '108');
    await sleep(300);
    xdotool('windowfocus', '--sync', otherWindow);
    xdotool('keyup', '108');
    await sleep(300);
    pressKeys(window, 'ctrl+l');
    await waitForUrl(page, 'qmapp://localhost/settings');
  } finally {
    other.kill();
    execFileSync('setxkbmap', ['-layout', 'us']);
  }
}));
