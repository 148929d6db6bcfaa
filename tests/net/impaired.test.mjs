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
const BLOCK_S = 2;
// The RMS level above which a second holds sound; silence measures 0.
const SOUND = 0.01;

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
      levelsPerBlock(alex.page, 'Боря', WINDOW_S / BLOCK_S, BLOCK_S * 1000),
      levelsPerBlock(borya.page, 'Алекс', WINDOW_S / BLOCK_S, BLOCK_S * 1000),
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
      t.diagnostic(`${who}: levels per ${BLOCK_S} s ${levels.join(' ')}; ${got.packetsReceived} packets, ${got.packetsLost} lost,`
        + ` concealed ${(concealed * 100).toFixed(1)} % of ${got.totalSamplesReceived} samples, jitter ${(got.jitter * 1000).toFixed(0)} ms,`
        + ` energy ${got.totalAudioEnergy.toFixed(4)} over ${got.totalSamplesDuration.toFixed(1)} s`);
      assert.equal(levels.length, WINDOW_S / BLOCK_S, `${who}: the whole window was listened to`);
      // The fake microphone beeps (20 ms, one packet) twice a second; a beep whose
      // packet is lost is concealed more quietly or not at all. Every block of two
      // seconds (four beeps) has sound.
      assert.ok(levels.every((level) => level >= SOUND), `${who}: voice throughout (${levels.join(' ')})`);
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

/** The connection states of `person` after the first `from`, each with its time in seconds since `zero` (page clock). */
async function statesSince(person, from, zeroMs) {
  const states = (await person.page.evaluate(() => window.__states)).slice(from);
  return states.map(([ms, state]) => `${state}@${((ms - zeroMs) / 1000).toFixed(1)}s`).join(' ');
}

const pageNow = (person) => person.page.evaluate(() => performance.now());
const counters = (person) => person.page.evaluate(() => ({ states: window.__states.length, restarts: window.__iceRestarts }));

/** Both hear each other, stay in the room with one connection each, and show no error. */
async function callIsBack(people) {
  for (const { page, name } of people) {
    await page.waitForFunction(() => window.__connections.some((c) => c.connectionState === 'connected')
      && !document.querySelector('.error-line')?.textContent, null, { timeout: 90_000 }).catch(async (error) => {
      throw new Error(`${name}: ${error.message}; states ${JSON.stringify(await page.evaluate(() => window.__states))}`);
    });
  }
  await assertHears(alex.page, 'Боря');
  await assertHears(borya.page, 'Алекс');
  for (const { page, name } of people) {
    await page.locator('.room-stage').waitFor();
    assert.equal(await page.locator('.participant-name').count(), 2, `${name} still sees both`);
    assert.equal(await page.evaluate(() => window.__connections.filter((c) => c.connectionState !== 'closed').length), 1,
      `${name} kept one connection`);
  }
}

test('a home\'s link cut for 10 s: the call rides it out in the same room', { skip: unsupported ?? false, timeout: 150_000 }, async (t) => {
  await assertHears(alex.page, 'Боря');
  await assertHears(borya.page, 'Алекс');
  const people = [alex, borya];
  const link = network.homes[1].link;
  const before = await Promise.all(people.map(counters));
  const zero = await Promise.all(people.map(pageNow));
  const cutAt = Date.now();
  await link.command('cut');
  // Both sides notice: no packet arrives any more.
  await Promise.all(people.map(({ page }) => page.waitForFunction(
    () => window.__connections.some((c) => c.connectionState === 'disconnected'), null, { timeout: 10_000 })));
  const noticed = (Date.now() - cutAt) / 1000;
  await new Promise((resolve) => setTimeout(resolve, Math.max(0, 10_000 - (Date.now() - cutAt))));
  await link.command('mend');
  const mended = Date.now();
  await callIsBack(people);
  t.diagnostic(`link cut at 0 s, both "disconnected" by ${noticed.toFixed(1)} s, mended at 10 s; voice back ${((Date.now() - mended) / 1000).toFixed(1)} s later`);
  for (const [index, person] of people.entries()) {
    const now = await counters(person);
    t.diagnostic(`${person.name}: ${await statesSince(person, before[index].states, zero[index])}; ${now.restarts - before[index].restarts} ICE restarts`);
  }
});

test('the media path of a home lost until the call fails and 10 s more: the client says so, keeps restarting ICE and the voice comes back in the same room', { skip: unsupported ?? false, timeout: 180_000 }, async (t) => {
  await assertHears(alex.page, 'Боря');
  await assertHears(borya.page, 'Алекс');
  const people = [alex, borya];
  const link = network.homes[1].link;
  const before = await Promise.all(people.map(counters));
  const zero = await Promise.all(people.map(pageNow));
  // UDP only: the signalling connection (TCP) stays, as when a router or a
  // moved network stops carrying the call's packets but not the web.
  const cut = Date.now();
  await link.command('cut udp');
  const shownAfter = await Promise.all(people.map(({ page }) =>
    page.locator('.error-line', { hasText: PEER_LOST }).waitFor({ timeout: 90_000 }).then(() => (Date.now() - cut) / 1000)));
  // Each side has restarted ICE at least once by now; the path stays down 10 s
  // more, so the first restart happens while nothing gets through.
  await Promise.all(people.map(({ page }, index) =>
    page.waitForFunction((count) => window.__iceRestarts > count, before[index].restarts, { timeout: 30_000 })));
  await new Promise((resolve) => setTimeout(resolve, 10_000));
  await link.command('mend');
  const mended = Date.now();
  await callIsBack(people);
  const backAfter = (Date.now() - mended) / 1000;

  t.diagnostic(`UDP cut at 0 s; "${PEER_LOST}" shown after ${shownAfter.map((s) => s.toFixed(1)).join(' / ')} s;`
    + ` mended at ${((mended - cut) / 1000).toFixed(1)} s; voice back ${backAfter.toFixed(1)} s later`);
  for (const [index, person] of people.entries()) {
    const now = await counters(person);
    const states = await statesSince(person, before[index].states, zero[index]);
    t.diagnostic(`${person.name}: ${states}; ${now.restarts - before[index].restarts} ICE restarts; route ${JSON.stringify(await selectedPair(person.page))}`);
    assert.match(states, /failed/, `${person.name}'s connection went "failed"`);
    assert.ok(now.restarts > before[index].restarts, `${person.name} restarted ICE`);
  }
});
