// A call through the TURN relay while one home's link goes bad: first lossy and
// slow, then gone for ten seconds.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { after, before, test } from 'node:test';
import { networkUnsupported, TestNetwork } from './netns.mjs';
import {
  assertHears, audioReception, chatArrives, errorLine, join, levelsPerBlock, openPerson, PEER_LOST, selectedPair,
} from './people.mjs';

const unsupported = networkUnsupported();
if (unsupported) console.log(`net tests skipped: ${unsupported}`);

let network;
let alex;
let borya;
before(async () => {
  if (unsupported) return;
  network = await TestNetwork.create({ homes: 2 });
  const secret = randomBytes(24).toString('hex');
  const turnUrl = await network.startTurn(secret);
  const server = await network.startVoiceServer({ turnUrl, turnSecret: secret });
  alex = await openPerson(network, network.homes[0], { ...server, name: 'Алекс' });
  borya = await openPerson(network, network.homes[1], { ...server, name: 'Боря' });
  await join(alex);
  await join(borya);
});
after(async () => {
  await alex?.close().catch(() => undefined);
  await borya?.close().catch(() => undefined);
  await network?.remove();
});

const WINDOW_S = 10;

function difference(later, earlier) {
  return Object.fromEntries(Object.keys(later).map((key) => [key, key === 'jitter' ? later[key] : later[key] - earlier[key]]));
}

test('10 % loss and 80 ± 20 ms delay on a home\'s link: voice keeps arriving, chat and presence keep working', { skip: unsupported ?? false, timeout: 150_000 }, async (t) => {
  await assertHears(alex.page, 'Боря');
  await assertHears(borya.page, 'Алекс');
  const link = network.homes[1].link;
  await link.impair({ loss: 10, delay: 80, jitter: 20 });
  try {
    const linkBefore = await link.stats();
    const before = await Promise.all([audioReception(alex.page), audioReception(borya.page)]);
    // Every second of the window is listened to on both sides at once.
    const [alexHears, boryaHears] = await Promise.all([
      levelsPerBlock(alex.page, 'Боря', WINDOW_S),
      levelsPerBlock(borya.page, 'Алекс', WINDOW_S),
    ]);
    const afterward = await Promise.all([audioReception(alex.page), audioReception(borya.page)]);
    const linkAfter = await link.stats();
    const received = [difference(afterward[0], before[0]), difference(afterward[1], before[1])];
    const lost = {
      up: (linkAfter.up.lost - linkBefore.up.lost) / Math.max(1, linkAfter.up.lost - linkBefore.up.lost + linkAfter.up.sent - linkBefore.up.sent),
      down: (linkAfter.down.lost - linkBefore.down.lost) / Math.max(1, linkAfter.down.lost - linkBefore.down.lost + linkAfter.down.sent - linkBefore.down.sent),
    };
    t.diagnostic(`link of Боря lost ${(lost.up * 100).toFixed(1)} % up, ${(lost.down * 100).toFixed(1)} % down`);
    for (const [who, levels, got] of [['Алекс hears Боря', alexHears, received[0]], ['Боря hears Алекс', boryaHears, received[1]]]) {
      const concealed = got.concealedSamples / Math.max(1, got.totalSamplesReceived);
      t.diagnostic(`${who}: levels per second ${levels.join(' ')}; ${got.packetsReceived} packets, ${got.packetsLost} lost,`
        + ` concealed ${(concealed * 100).toFixed(1)} % of ${got.totalSamplesReceived} samples, jitter ${(got.jitter * 1000).toFixed(0)} ms,`
        + ` energy ${got.totalAudioEnergy.toFixed(4)} over ${got.totalSamplesDuration.toFixed(1)} s`);
      assert.equal(levels.length, WINDOW_S, `${who}: the whole window was listened to`);
      // The fake microphone beeps twice a second: every second has sound.
      assert.ok(levels.every((level) => level >= 0.02), `${who}: voice in every second (${levels.join(' ')})`);
      assert.ok(got.totalAudioEnergy > 0 && got.totalSamplesDuration >= WINDOW_S * 0.9, `${who}: energy over the window`);
      assert.ok(got.packetsLost > 0 && got.concealedSamples > 0, `${who}: the losses are reported and concealed`);
    }
    assert.ok(lost.up > 0.05 && lost.up < 0.16 && lost.down > 0.05 && lost.down < 0.16, `the link lost about 10 % (${JSON.stringify(lost)})`);

    // The signalling connection crosses the same link.
    await chatArrives(alex, borya, 'Слышно хорошо?');
    await chatArrives(borya, alex, 'Да, хоть связь и плохая');
    const card = alex.page.locator('.participant-card:has-text("Боря")');
    await borya.page.getByRole('button', { name: 'Микрофон' }).click();
    await card.getByText('Микрофон выключен').waitFor({ timeout: 20_000 });
    await borya.page.getByRole('button', { name: 'Включить' }).click();
    await card.getByText('Микрофон выключен').waitFor({ state: 'detached', timeout: 20_000 });
    assert.equal(await errorLine(alex.page), '');
    assert.equal(await errorLine(borya.page), '');
  } finally {
    await link.impair({ loss: 0, delay: 0, jitter: 0 });
  }
});

test('a home\'s link down for 10 s: the call fails, says so, restarts ICE and the voice comes back in the same room', { skip: unsupported ?? false, timeout: 180_000 }, async (t) => {
  await assertHears(alex.page, 'Боря');
  await assertHears(borya.page, 'Алекс');
  const home = network.homes[1];
  const restartsBefore = await Promise.all([alex.page.evaluate(() => window.__iceRestarts), borya.page.evaluate(() => window.__iceRestarts)]);
  const statesBefore = await Promise.all([alex.page.evaluate(() => window.__states.length), borya.page.evaluate(() => window.__states.length)]);
  const down = Date.now();
  network.linkDown(home);
  // The text shows on at least one side while the link is down or right after.
  const shown = Promise.any([alex, borya].map(({ page }) =>
    page.locator('.error-line', { hasText: PEER_LOST }).waitFor({ timeout: 60_000 }).then(() => Date.now() - down)));
  await new Promise((resolve) => setTimeout(resolve, 10_000));
  network.linkUp(home);
  const up = Date.now();
  const shownAfter = await shown;

  for (const { page, name } of [alex, borya]) {
    await page.waitForFunction(() => window.__connections.some((c) => c.connectionState === 'connected')
      && !document.querySelector('.error-line')?.textContent, null, { timeout: 90_000 }).catch(async (error) => {
      throw new Error(`${name}: ${error.message}; states ${JSON.stringify(await page.evaluate(() => window.__states))}`);
    });
  }
  const backAfter = Date.now() - up;
  await assertHears(alex.page, 'Боря');
  await assertHears(borya.page, 'Алекс');

  const report = [];
  let failed = false;
  let restarted = false;
  for (const [index, { page, name }] of [alex, borya].entries()) {
    const states = (await page.evaluate(() => window.__states)).slice(statesBefore[index]);
    const restarts = (await page.evaluate(() => window.__iceRestarts)) - restartsBefore[index];
    failed ||= states.some(([, state]) => state === 'failed');
    restarted ||= restarts > 0;
    report.push(`${name}: ${states.map(([ms, state]) => `${state}@${ms}`).join(' ')}, ${restarts} ICE restarts`);
    // Still in the room with the other.
    await page.locator('.room-stage').waitFor();
    assert.equal(await page.locator('.participant-name').count(), 2, `${name} still sees both`);
    assert.equal(await page.evaluate(() => window.__connections.filter((c) => c.connectionState !== 'closed').length), 1,
      `${name} kept one connection`);
  }
  t.diagnostic(`link down at 0 s, up at 10 s; "${PEER_LOST}" shown after ${(shownAfter / 1000).toFixed(1)} s;`
    + ` connected and clear ${(backAfter / 1000).toFixed(1)} s after the link came back`);
  for (const line of report) t.diagnostic(line);
  for (const { page, name } of [alex, borya]) t.diagnostic(`${name} route after: ${JSON.stringify(await selectedPair(page))}`);
  assert.ok(failed, `a connection went "failed": ${report.join('; ')}`);
  assert.ok(restarted, `ICE was restarted: ${report.join('; ')}`);
});
