// The update flow in the real executable against the loopback update server: a
// background check announces a newer signed release by itself, the install downloads
// it with progress and hands off to the helper, and an interactive check shows the
// server's failure.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { join } from 'node:path';

import { PageSession } from './cdp.mjs';
import { Shell, closeWindow } from './harness.mjs';
import { InstalledApp, OLD_SHA, sha256 } from './relay/relay-support.mjs';
import { UpdateServer } from './update-server.mjs';

let server;
before(async () => {
  server = await UpdateServer.start();
});
after(() => server?.stop());

async function withShell(body) {
  const shell = await Shell.start({
    env: { QUILLMOOR_TEST_UPDATE_ORIGIN: server.origin, QUILLMOOR_TEST_UPDATE_CA: server.ca },
  });
  try {
    await shell.waitForReceipt();
    await body(shell, await shell.page());
  } finally {
    await shell.stop();
  }
}

const dialogState = `(() => {
  const dialog = document.getElementById('qm-update-dialog');
  return JSON.stringify({
    open: !!(dialog && dialog.open),
    title: document.getElementById('qm-update-title')?.textContent ?? '',
    message: document.getElementById('qm-update-message')?.textContent ?? '',
  });
})()`;

async function waitForDialog(page, predicate, what) {
  let last;
  const deadline = Date.now() + 30000;
  while (Date.now() < deadline) {
    last = JSON.parse(await page.evaluate(dialogState));
    if (predicate(last)) return last;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}; last dialog state ${JSON.stringify(last)}`);
}

test('a newer release found in the background opens the dialog; installing downloads it with progress', { timeout: 120000 }, async () => {
  await server.command({ cmd: 'reset' });
  const release = join(server.dir, 'quillmoor-0.3.0');
  writeFileSync(release, randomBytes(3_500_000));
  await server.publish({ version: '0.3.0', file: release, notes: '- Быстрее вход в комнату\n- Тише фон' });

  // An installed copy: the install hands off to the helper, which swaps that copy.
  const app = await InstalledApp.create(server);
  try {
    const { exited } = app.launch();
    const page = await PageSession.connect(app.port, { timeoutMs: 60000 });
    // No button was pressed: the start's background check finds the release.
    const shown = await waitForDialog(page, (s) => s.open && s.title === 'Доступен Quillmoor 0.3.0', 'the update dialog');
    assert.equal(shown.message, 'Новая версия готова к установке.');

    // Every message the dialog shows from here on, reported through the console.
    const messages = [];
    page.on((event) => {
      if (event.method === 'Runtime.consoleAPICalled' && event.params.args[0]?.value === 'qm-message') {
        messages.push(event.params.args[1]?.value);
      }
    });
    await page.send('Runtime.enable');
    await page.evaluate(`(() => {
      const node = document.getElementById('qm-update-message');
      new MutationObserver(() => console.log('qm-message', node.textContent))
        .observe(node, { childList: true, characterData: true, subtree: true });
      document.getElementById('qm-update-install').click();
    })()`);
    // The helper answered: the app ends by itself with 0.
    const { code, stderr } = await exited;
    assert.equal(code, 0, stderr);
    assert.ok(messages.includes('Скачиваем и проверяем новую версию…'), messages.join(' | '));
    assert.ok(messages.some((m) => /^Скачано [1-9]\d* из 3 МБ$/.test(m)), messages.join(' | '));
    assert.ok(messages.includes('Файл проверен. Подготавливаем перезапуск…'), messages.join(' | '));
    page.close();

    // The release is no program: the helper puts the previous one back.
    const job = await app.job();
    await app.closeFailureBox(job);
    assert.match(readFileSync(join(job, 'update-error.txt'), 'utf8'), /^Не удалось запустить новую версию: /);
    assert.equal(sha256(app.installed), OLD_SHA);
  } finally {
    await app.remove();
  }
});

test('an interactive check against a failing update server shows the failure', { timeout: 120000 }, async () => {
  await server.command({ cmd: 'reset' });
  await server.command({ cmd: 'route', path: '/updates/linux/stable.json', answer: { status: 503, body: 'busy' } });

  await withShell(async (_shell, page) => {
    await page.evaluate(`document.getElementById('qm-check-updates').click()`);
    const failed = await waitForDialog(page, (s) => s.open && s.message.startsWith('Не удалось проверить обновления: '),
      'the check failure');
    assert.equal(failed.title, 'Не удалось проверить обновления');
    assert.equal(failed.message, 'Не удалось проверить обновления: сервер ответил кодом HTTP 503');
  });
});

// No update server can be reached: the name does not resolve (its first label is
// longer than DNS allows, so no name server is asked). The dialog tells a failed
// check, in Russian, and the window stays usable.
test('«Обновления» with an update server that cannot be found tells a failed check in Russian', { timeout: 120000 }, async () => {
  const shell = await Shell.start({
    env: { QUILLMOOR_TEST_UPDATE_ORIGIN: `https://${'q'.repeat(64)}.invalid` },
  });
  try {
    await shell.waitForReceipt();
    const page = await shell.page();
    await page.evaluate(`document.getElementById('qm-check-updates').click()`);
    const failed = await waitForDialog(page, (s) => s.open && s.title !== 'Проверяем обновления', 'the check failure');
    assert.deepEqual(failed, {
      open: true,
      title: 'Не удалось проверить обновления',
      message: 'Не удалось проверить обновления: не удалось найти сервер обновлений, проверь подключение к интернету',
    });
    assert.equal(shell.process.exitCode, null);
  } finally {
    await shell.stop();
  }
});

test('closing the window during a download ends the process at once with code 0; the next start is clean', { timeout: 150000 }, async () => {
  await server.command({ cmd: 'reset' });
  const release = join(server.dir, 'quillmoor-0.3.0');
  writeFileSync(release, randomBytes(3_500_000));
  const { payload } = await server.publish({ version: '0.3.0', file: release });
  // The release stalls after 1.5 MB and never ends: the download is running when the
  // window closes, and a process that waited for it would never end.
  await server.command({
    cmd: 'route', path: new URL(payload.url).pathname,
    answer: { fill: { byte: 7, count: 3_500_000 }, stallAfter: 1_500_000 },
  });
  const env = { QUILLMOOR_TEST_UPDATE_ORIGIN: server.origin, QUILLMOOR_TEST_UPDATE_CA: server.ca };

  const first = await Shell.start({ env });
  try {
    await first.waitForReceipt();
    const page = await first.page();
    await waitForDialog(page, (s) => s.open && s.title === 'Доступен Quillmoor 0.3.0', 'the update dialog');
    await page.evaluate(`document.getElementById('qm-update-install').click()`);
    await waitForDialog(page, (s) => /^Скачано \d+ из 3 МБ$/.test(s.message), 'the download under way');
    closeWindow(await first.mainWindow());
    const { code, signal } = await first.exited;
    assert.equal(signal, null, first.stderr);
    assert.equal(code, 0, first.stderr);
    assert.ok(!first.stderr.includes('Quillmoor:'), first.stderr);
    assert.doesNotMatch(first.stderr, /Sanitizer|terminate called|Segmentation|Aborted/);
  } finally {
    await first.stop();
  }

  // The same profile starts again: the page comes up, no notice is shown and the
  // background check offers the release again.
  const second = await Shell.start({ env, root: first.root, receipt: false });
  try {
    const page = await second.page();
    await page.waitFor(`document.readyState === 'complete' && !!document.getElementById('root')`, { what: 'the client page' });
    const offered = await waitForDialog(page, (s) => s.open, 'the update dialog of the second start');
    assert.equal(offered.title, 'Доступен Quillmoor 0.3.0');
    assert.equal(offered.message, 'Новая версия готова к установке.');
    assert.equal(second.process.exitCode, null);
    assert.ok(!second.stderr.includes('Quillmoor:'), second.stderr);
  } finally {
    await second.stop();
  }
});
