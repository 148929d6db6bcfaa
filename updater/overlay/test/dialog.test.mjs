// What the update dialog shows for each pushed status, and how it opens and closes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startEnvironment, push, dialogState } from './harness.mjs';

let env;
before(async () => { env = await startEnvironment(); });
after(async () => { await env?.close(); });

const NO_NOTES = 'Список изменений для этой версии не указан.';

function pick(state, expected) {
  return Object.fromEntries(Object.keys(expected).map((key) => [key, state[key]]));
}

test('a show push made before the document is parsed opens the dialog once it is installed', async (t) => {
  const page = await env.open(t, '/early-push');
  assert.equal(await page.evaluate(() => window.dialogBeforePush), null);
  const state = await dialogState(page);
  // The later push (show false) did not cancel the earlier wish to show, and
  // its record is the one on screen.
  assert.equal(state.open, true);
  assert.equal(state.title, 'Доступен Quillmoor 0.3.1');
  assert.deepEqual(state.notes, ['Later note']);
});

test('the dialog follows the phase of each push', async (t) => {
  const page = await env.open(t, '/');
  const release = { version: '0.3.0', notes: '- Faster start', total: 48213000 };
  const cases = [
    {
      record: {},
      expected: {
        title: 'Обновления Quillmoor', message: '', versionShown: false, changesShown: false,
        progressShown: false, callNoteShown: false, installShown: false,
        dismiss: 'Закрыть', dismissDisabled: false, updatesButton: 'Обновления',
      },
    },
    {
      record: { phase: 'checking', message: 'Связываемся с сервером обновлений…' },
      expected: {
        title: 'Проверяем обновления', message: 'Связываемся с сервером обновлений…',
        versionShown: false, progressShown: false, installShown: false, dismiss: 'Закрыть',
        updatesButton: 'Обновления',
      },
    },
    {
      // A version alongside "current" is not an offer.
      record: { ...release, phase: 'current', message: 'У тебя Quillmoor 0.2.12. Новых обновлений пока нет.' },
      expected: {
        title: 'Установлена последняя версия', message: 'У тебя Quillmoor 0.2.12. Новых обновлений пока нет.',
        versionShown: false, changesShown: false, installShown: false, updatesButton: 'Обновления',
      },
    },
    {
      record: { ...release, phase: 'available' },
      expected: {
        title: 'Доступен Quillmoor 0.3.0', message: 'Новая версия готова к установке.',
        versionShown: true, changesShown: true, notes: ['Faster start'], progressShown: false,
        callNoteShown: true, installShown: true, installDisabled: false, cancelShown: false,
        dismiss: 'Позже', dismissDisabled: false, updatesButton: '● Обновление',
      },
    },
    {
      record: { ...release, phase: 'downloading', message: 'Скачано 12 из 48 МБ', downloaded: 12053250 },
      expected: {
        title: 'Обновляем Quillmoor', message: 'Скачано 12 из 48 МБ', versionShown: true,
        changesShown: true, progressShown: true, progress: 25, callNoteShown: false,
        installShown: false, cancelShown: true, dismiss: 'Закрыть', dismissDisabled: true, updatesButton: 'Обновляем…',
      },
    },
    {
      record: { ...release, phase: 'installing', message: 'Файл проверен. Подготавливаем перезапуск…', downloaded: 48213000 },
      expected: {
        title: 'Обновляем Quillmoor', progressShown: true, progress: 100, installShown: false,
        cancelShown: false, dismissDisabled: true, updatesButton: 'Обновляем…',
      },
    },
    {
      record: { ...release, phase: 'error', message: 'Не удалось скачать обновление: timeout', downloaded: 1000 },
      expected: {
        title: 'Не удалось обновиться', message: 'Не удалось скачать обновление: timeout',
        versionShown: true, changesShown: true, progressShown: false, installShown: false, cancelShown: false,
        callNoteShown: false, dismiss: 'Закрыть', dismissDisabled: false, updatesButton: 'Обновления',
      },
    },
    {
      record: { phase: 'error', message: 'Не удалось заменить файл программы.' },
      expected: { title: 'Не удалось обновиться', versionShown: false, changesShown: false, version: '' },
    },
    {
      // The start-up's word on an unusable saved address is no failed update.
      record: { phase: 'notice', message: 'Файл настроек повреждён: строка 1. Использован стандартный сервер; адрес можно изменить кнопкой «Сервер».' },
      expected: {
        title: 'Используется стандартный сервер', versionShown: false, changesShown: false, installShown: false,
        dismiss: 'Закрыть', dismissDisabled: false, updatesButton: 'Обновления',
      },
    },
    {
      // A check that did not get through is no failed update, and offers no release
      // even when an earlier check found one.
      record: { ...release, phase: 'check_failed', message: 'Не удалось проверить обновления: сервер обновлений не ответил вовремя' },
      expected: {
        title: 'Не удалось проверить обновления', message: 'Не удалось проверить обновления: сервер обновлений не ответил вовремя',
        versionShown: false, changesShown: false, progressShown: false, installShown: false, cancelShown: false,
        callNoteShown: false, dismiss: 'Закрыть', dismissDisabled: false, updatesButton: 'Обновления',
      },
    },
  ];
  for (const { record, expected } of cases) {
    await push(page, record, true);
    const state = await dialogState(page);
    assert.equal(state.open, true);
    assert.deepEqual(pick(state, expected), expected, JSON.stringify(record));
  }
});

test('each push replaces the whole record and bad pushes change nothing or fall back to defaults', async (t) => {
  const page = await env.open(t, '/');
  await push(page, {
    phase: 'downloading', version: '0.3.0', notes: '- Fixed echo', message: 'Скачано 1 из 2 МБ',
    downloaded: 1000000, total: 2000000,
  }, true);

  await push(page, { phase: 'checking' }, false);
  const checking = await dialogState(page);
  assert.equal(checking.title, 'Проверяем обновления');
  assert.equal(checking.message, '');
  assert.equal(checking.progress, 0);
  assert.deepEqual(checking.notes, [NO_NOTES]);

  // The version is gone too: an error after the reset offers no release.
  await push(page, { phase: 'error' }, false);
  const error = await dialogState(page);
  assert.equal(error.versionShown, false);
  assert.equal(error.version, '');

  // Non-records are ignored; members of the wrong type take their defaults.
  await push(page, { phase: 'available', version: '0.3.0', notes: '- a' }, false);
  const outcome = await page.evaluate(() => {
    const hook = window.__quillmoorNativeUpdate;
    const results = [];
    const calls = [
      () => hook(),
      () => hook(null, true),
      () => hook('{"phase":"error"}', true),
      () => hook(42, true),
      () => hook([], true),
      () => hook({ get phase() { throw new Error('boom'); } }, true),
    ];
    for (const call of calls) {
      try { results.push(call()); } catch (error) { results.push('threw ' + error.message); }
    }
    return results;
  });
  assert.deepEqual(outcome, [undefined, undefined, undefined, undefined, undefined, undefined]);
  assert.equal((await dialogState(page)).title, 'Доступен Quillmoor 0.3.0');

  await push(page, { phase: 'launching', version: 3, notes: ['x'], message: null, downloaded: -5, total: 'big' }, false);
  const fallback = await dialogState(page);
  assert.equal(fallback.title, 'Обновления Quillmoor');
  assert.equal(fallback.message, '');
  assert.equal(fallback.versionShown, false);
  assert.deepEqual(fallback.notes, [NO_NOTES]);
});

test('progress pushes keep the notes list and its scroll position', async (t) => {
  const page = await env.open(t, '/');
  const notes = Array.from({ length: 40 }, (_, i) => `- Change ${i + 1}`).join('\n');
  const record = { phase: 'available', version: '0.3.0', notes, total: 4000000 };
  await push(page, record, true);
  await page.evaluate(() => {
    const list = document.getElementById('qm-update-notes');
    list.firstElementChild.dataset.original = 'yes';
    list.scrollTop = 120;
  });
  const scrollBefore = await page.evaluate(() => document.getElementById('qm-update-notes').scrollTop);
  assert.ok(scrollBefore > 0, 'the list must be long enough to scroll');

  for (const downloaded of [1000000, 2000000, 3000000]) {
    // Surrounding whitespace is not a change of the notes.
    await push(page, { ...record, phase: 'downloading', notes: notes + '\n', downloaded }, true);
  }
  const during = await page.evaluate(() => {
    const list = document.getElementById('qm-update-notes');
    return { original: list.firstElementChild.dataset.original, scroll: list.scrollTop, items: list.children.length };
  });
  assert.deepEqual(during, { original: 'yes', scroll: scrollBefore, items: 40 });
  assert.equal((await dialogState(page)).progress, 75);

  await push(page, { ...record, notes: '- Something else' }, true);
  assert.equal(await page.evaluate(() => document.getElementById('qm-update-notes').firstElementChild.dataset.original), undefined);
});

test('release notes become one plain-text item per line', async (t) => {
  const page = await env.open(t, '/');
  const cases = [
    { notes: '1) Faster start\n- Fixed echo\n\n• New theme', items: ['Faster start', 'Fixed echo', 'New theme'] },
    { notes: '1) Faster start\r\n- Fixed echo\r\n\r\n• New theme\r\n', items: ['Faster start', 'Fixed echo', 'New theme'] },
    { notes: '-x\n*  spaced\n   2. indented\n10)tight\n12) twelve\n•\ttab\n- - nested', items: ['-x', 'spaced', 'indented', '10)tight', 'twelve', 'tab', '- nested'] },
    { notes: '  plain line  \nsecond line', items: ['plain line', 'second line'] },
    { notes: '', items: [NO_NOTES] },
    { notes: ' \r\n\n  \n\t', items: [NO_NOTES] },
    // A marker with nothing after it leaves an empty line, which is dropped.
    { notes: '- \n- real', items: ['real'] },
    { notes: '- <img src=x onerror="window.injected=1"><b>bold</b>', items: ['<img src=x onerror="window.injected=1"><b>bold</b>'] },
  ];
  for (const { notes, items } of cases) {
    await push(page, { phase: 'available', version: '0.3.0', notes }, true);
    assert.deepEqual((await dialogState(page)).notes, items, JSON.stringify(notes));
  }
  const markup = await page.evaluate(() => ({
    elements: document.querySelectorAll('#qm-update-notes li *').length,
    injected: window.injected,
  }));
  assert.deepEqual(markup, { elements: 0, injected: undefined });
});

test('the version line shows both versions and the size in megabytes', async (t) => {
  const cases = [
    { path: '/', total: 48213000, line: 'Сейчас 0.2.12 → 0.3.0 · 48.2 МБ' },
    { path: '/', total: 1500000, line: 'Сейчас 0.2.12 → 0.3.0 · 1.5 МБ' },
    { path: '/', total: 0, line: 'Сейчас 0.2.12 → 0.3.0' },
    // Without the desktop configuration the running version is unknown.
    { path: '/bare', total: 48213000, line: 'Сейчас — → 0.3.0 · 48.2 МБ', label: 'QM ' },
  ];
  for (const { path, total, line, label } of cases) {
    await t.test(`${path} ${total}`, async (t) => {
      const page = await env.open(t, path);
      await push(page, { phase: 'available', version: '0.3.0', total }, true);
      assert.equal((await dialogState(page)).version, line);
      if (label !== undefined) {
        assert.equal(await page.locator('#quillmoor-desktop-controls > span').textContent(), label);
      }
    });
  }
});

test('Escape closes the dialog except while an update is downloading or installing', async (t) => {
  const cases = [
    { phase: 'available', closes: true },
    { phase: 'error', closes: true },
    { phase: 'check_failed', closes: true },
    { phase: 'notice', closes: true },
    { phase: 'downloading', closes: false },
    { phase: 'installing', closes: false },
  ];
  for (const { phase, closes } of cases) {
    await t.test(phase, async (t) => {
      const page = await env.open(t, '/');
      await push(page, { phase, version: '0.3.0', message: 'x', downloaded: 1, total: 2 }, true);
      // Browsers stop honouring a cancelled close request when it repeats
      // without user activation, so press more than once.
      for (let i = 0; i < 3; i++) await page.keyboard.press('Escape');
      assert.equal(await page.evaluate(() => document.getElementById('qm-update-dialog').open), !closes);
    });
  }
});

test('the dismiss button closes the dialog and a show push while open does not reopen it', async (t) => {
  const page = await env.open(t, '/');
  await push(page, { phase: 'available', version: '0.3.0' }, true);
  await page.evaluate(() => {
    window.closes = 0;
    document.getElementById('qm-update-dialog').addEventListener('close', () => { window.closes++; });
  });
  await page.locator('#qm-update-install').focus();

  await push(page, { phase: 'available', version: '0.3.0', message: 'Ещё раз' }, true);
  const again = await page.evaluate(() => ({
    closes: window.closes,
    focused: document.activeElement.id,
    message: document.getElementById('qm-update-message').textContent,
  }));
  assert.deepEqual(again, { closes: 0, focused: 'qm-update-install', message: 'Ещё раз' });

  await page.getByRole('button', { name: 'Позже' }).click();
  assert.equal((await dialogState(page)).open, false);

  // A push without show leaves a closed dialog closed.
  await push(page, { phase: 'current' }, false);
  assert.equal((await dialogState(page)).open, false);
});

test('«Отменить» while downloading asks the shell to stop the download', async (t) => {
  const page = await env.open(t, '/');
  await push(page, { phase: 'downloading', version: '0.3.0', message: 'Скачано 1 из 48 МБ', downloaded: 1000000, total: 48213000 }, true);
  await page.getByRole('button', { name: 'Отменить' }).click();
  // The dialog stays as it is until the shell pushes the offer again.
  assert.equal((await dialogState(page)).open, true);
  const sent = (await env.sent(page)).map((m) => JSON.parse(m.text).action);
  assert.deepEqual(sent.filter((action) => action !== 'check_updates_background'), ['cancel_update']);
  await push(page, { phase: 'available', version: '0.3.0', total: 48213000 }, true);
  const offer = await dialogState(page);
  assert.equal(offer.cancelShown, false);
  assert.equal(offer.installShown, true);
});

test('the dialog gives the focus back to the updates button, by Escape and by its own button', async (t) => {
  const page = await env.open(t, '/');
  const updates = page.locator('#qm-check-updates');
  for (const close of [() => page.keyboard.press('Escape'), () => page.keyboard.press('Enter')]) {
    await updates.focus();
    await page.keyboard.press('Enter');
    // The shell answers the request with a push that opens the dialog.
    await push(page, { phase: 'available', version: '0.3.0' }, true);
    assert.equal(await page.evaluate(() => document.getElementById('qm-update-dialog').contains(document.activeElement)), true);
    await close();
    assert.equal((await dialogState(page)).open, false);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'qm-check-updates');
  }
});
