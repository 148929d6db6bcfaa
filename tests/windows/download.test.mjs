// The release download through WinHTTP under Wine, against the loopback update server:
// the once-a-second tick gives up a server that is too slow (the rate floor and the
// limit on the whole download) and lets «Отменить» end the download at once, also
// while the server has not answered yet.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { UpdateServer } from '../e2e/update-server.mjs';
import { offerRelease } from './release.mjs';
import { buildDir, windowsPath, wine } from './wine.mjs';

const probe = join(buildDir, 'windows_download_probe.exe');
let server;
let origin;
let ca;
let local;

before(async () => {
  server = await UpdateServer.start();
  // Wine's WinHTTP checks the name even for an address the certificate lists.
  origin = server.origin.replace('127.0.0.1', 'localhost');
  ca = windowsPath(server.ca);
  local = mkdtempSync(join(tmpdir(), 'qm-win-download-'));
});
after(() => {
  server?.stop();
  if (local) rmSync(local, { recursive: true, force: true });
});

// Offers a 200000-byte release answered as `answer` says, and downloads it in a
// fresh local folder. Resolves with the probe's line and how long it took.
async function download(name, answer, { floorMs = 30000, overallMs = 600000, cancelAfter = -1 } = {}) {
  const release = randomBytes(200000);
  const { releasePath } = await offerRelease(server, origin, release);
  if (answer) {
    await server.command({ cmd: 'route', path: releasePath,
      answer: { bodyBase64: release.toString('base64'), ...answer } });
  }
  const folder = join(local, name);
  const started = Date.now();
  const run = await wine(probe, [windowsPath(folder), String(floorMs), String(overallMs), String(cancelAfter)],
    { env: { QUILLMOOR_TEST_UPDATE_ORIGIN: origin, QUILLMOOR_TEST_UPDATE_CA: ca } });
  assert.equal(run.code, 0, `${name}: ${run.stderr}`);
  return { ...JSON.parse(run.stdout), seconds: (Date.now() - started) / 1000, size: release.length };
}

test('a release that arrives is kept in its job folder', async () => {
  const line = await download('whole', null);
  assert.deepEqual([line.outcome, line.jobs, line.files], ['ok', 1, 1]);
  assert.equal(line.reported, line.size);
});

test('a server that is too slow is given up, with a text that says why', async () => {
  const cases = [
    // 20 bytes a second against a floor of 1 KiB/s averaged over 2 s.
    { name: 'under the floor', answer: { trickle: { bytes: 2, everyMs: 100, forMs: 10000 } }, options: { floorMs: 2000 },
      expected: 'Загрузка обновления прервалась: сервер обновлений передаёт данные слишком медленно: меньше 1 КБ/с в среднем за 2 секунды.' },
    // Fast enough for the floor, but not done within the whole download's limit.
    { name: 'over the whole limit', answer: { trickle: { bytes: 4096, everyMs: 100, forMs: 10000 } },
      options: { floorMs: 2000, overallMs: 1000 },
      expected: 'Загрузка обновления прервалась: сервер обновлений слишком медленный, обновление не скачалось за 1 мин.' },
  ];
  for (const c of cases) {
    const line = await download(c.name.replaceAll(' ', '-'), c.answer, c.options);
    assert.equal(line.outcome, c.expected, c.name);
    // The server would cut the body after 10 s: the download gave up before that.
    assert.ok(line.reported < line.size, `${c.name}: ${line.reported} bytes`);
    // The job folder stays, without its partial file.
    assert.deepEqual([line.jobs, line.files], [1, 0], c.name);
  }
});

test('«Отменить» ends the download at once and leaves nothing', async () => {
  const line = await download('cancelled', { trickle: { bytes: 1024, everyMs: 50, forMs: 10000 } }, { cancelAfter: 2048 });
  assert.equal(line.outcome, 'Загрузка обновления отменена.');
  assert.ok(line.reported >= 2048 && line.reported < line.size, `${line.reported} bytes`);
  assert.deepEqual([line.jobs, line.files], [0, 0]);

  // Pressed while the server has not answered: the wait ends then, not at the
  // request's limit of 180 s (the probe's run is given 120 s).
  const waiting = await download('cancelled-early', { stallBeforeHeaders: true }, { cancelAfter: 0 });
  assert.equal(waiting.outcome, 'Загрузка обновления отменена.');
  assert.deepEqual([waiting.jobs, waiting.files], [0, 0]);
});
