// Two people at two homes on the media-server path, with the test media server
// in a namespace of its own that the homes cannot reach: only the TURN server
// that the media server hands out in its join answers gets them to it.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { after, before, test } from 'node:test';
import { MEDIA_ADDRESS, networkUnsupported, SERVER_ADDRESS, TestNetwork } from './netns.mjs';
import { assertHears, errorLine, openPerson, ROOM } from './people.mjs';

const unsupported = networkUnsupported();
if (unsupported) console.log(`net tests skipped: ${unsupported}`);

const MEDIA_FAILED = 'Не удалось подключиться к медиасерверу';

let network;
let people = [];
before(async () => {
  if (unsupported) return;
  network = await TestNetwork.create({ homes: 2 });
});
after(async () => {
  await Promise.all(people.map((person) => person.close().catch(() => undefined)));
  await network?.remove();
});

async function meet(server, media) {
  for (const person of people.splice(0)) await person.close();
  const options = { origin: server.origin, spki: `${server.spki},${media.spki}` };
  people = [
    await openPerson(network, network.homes[0], { ...options, name: 'Алекс' }),
    await openPerson(network, network.homes[1], { ...options, name: 'Боря' }),
  ];
  return people;
}

const joinButton = (page) => page.getByRole('button', { name: `Войти в «${ROOM}»` });

/** The selected candidate pair of every connected peer connection of the page (the client's two to the media server). */
function selectedPairs(page) {
  return page.evaluate(async () => {
    const pairs = [];
    for (const connection of window.__connections) {
      if (connection.connectionState !== 'connected') continue;
      const stats = await connection.getStats();
      for (const report of stats.values()) {
        if (report.type !== 'transport' || !report.selectedCandidatePairId) continue;
        const pair = stats.get(report.selectedCandidatePairId);
        const local = stats.get(pair.localCandidateId);
        const remote = stats.get(pair.remoteCandidateId);
        pairs.push({ local: local.candidateType, localAddress: local.address, remote: remote.candidateType, remoteAddress: remote.address });
      }
    }
    return pairs;
  });
}

test('two homes that cannot reach the media server talk through it by the TURN relay it hands out', { skip: unsupported ?? false, timeout: 180_000 }, async (t) => {
  const secret = randomBytes(24).toString('hex');
  const turnUrl = await network.startTurn(secret);
  const media = await network.startMediaServer({ turnUrl, turnSecret: secret });
  const server = await network.startVoiceServer({ media });
  const [alex, borya] = await meet(server, media);
  const started = Date.now();
  for (const { page } of [alex, borya]) {
    await joinButton(page).click();
    await page.locator('.room-stage').waitFor();
  }
  await assertHears(alex.page, 'Боря', 90_000);
  await assertHears(borya.page, 'Алекс', 90_000);
  t.diagnostic(`both hear each other ${((Date.now() - started) / 1000).toFixed(1)} s after the first join`);

  for (const { page, name } of [alex, borya]) {
    // The connection to the media server (one for publishing and receiving alike on the
    // client's first signalling path) goes from the home's relay to the media server's host address.
    const pairs = await selectedPairs(page);
    t.diagnostic(`${name}: ${JSON.stringify(pairs)}`);
    assert.ok(pairs.length >= 1, `${name} has its connection up: ${JSON.stringify(pairs)}`);
    for (const pair of pairs) {
      assert.equal(pair.local, 'relay', `${name}'s side of the pair is the relay: ${JSON.stringify(pair)}`);
      assert.equal(pair.localAddress, SERVER_ADDRESS);
      assert.equal(pair.remoteAddress, MEDIA_ADDRESS);
    }
    // What the page got is a credential of its own, not the secret.
    const configured = await page.evaluate(() => window.__connections.map((c) => c.getConfiguration().iceServers));
    const turn = configured.flat().find((entry) => [entry.urls].flat().includes(turnUrl));
    assert.ok(turn, `${name}'s connections use the TURN server: ${JSON.stringify(configured)}`);
    assert.match(turn.username, /^\d+:quillmoor-[0-9a-f]{12}$/);
    assert.ok(!JSON.stringify(configured).includes(secret), 'the page never sees the secret');
    assert.equal(await errorLine(page), '', `${name} shows no error`);
  }
  for (const person of [alex, borya]) assert.deepEqual(person.problems, []);
});

test('without a TURN server the homes never reach the media server and say so', { skip: unsupported ?? false, timeout: 180_000 }, async (t) => {
  const media = await network.startMediaServer();
  const server = await network.startVoiceServer({ media });
  const [alex, borya] = await meet(server, media);
  const joined = Date.now();
  for (const { page } of [alex, borya]) await joinButton(page).click();
  for (const { page, name } of [alex, borya]) {
    await page.locator('.error-line', { hasText: MEDIA_FAILED }).waitFor({ timeout: 120_000 });
    t.diagnostic(`${name} shows "${await errorLine(page)}" ${((Date.now() - joined) / 1000).toFixed(1)} s after joining`);
    assert.ok((await errorLine(page)).startsWith(MEDIA_FAILED), `${name}: ${await errorLine(page)}`);
    // Out of the room again, with the join button back.
    await joinButton(page).waitFor();
    assert.equal(await page.locator('.room-stage').count(), 0);
    const states = (await page.evaluate(() => window.__states)).map(([, state]) => state);
    assert.ok(!states.includes('connected'), `${name} never connected: ${states.join(' ')}`);
  }
});
