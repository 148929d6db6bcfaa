// Two people at two homes that cannot reach each other: only the TURN relay in
// the server namespace gets them together.
import assert from 'node:assert/strict';
import { createHmac, randomBytes } from 'node:crypto';
import { after, before, test } from 'node:test';
import { networkUnsupported, SERVER_ADDRESS, TestNetwork } from './netns.mjs';
import { assertHears, errorLine, join, openPerson, PEER_LOST, selectedPair } from './people.mjs';

const unsupported = networkUnsupported();
if (unsupported) console.log(`net tests skipped: ${unsupported}`);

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

async function meet(server) {
  for (const person of people.splice(0)) await person.close();
  const alex = await openPerson(network, network.homes[0], { ...server, name: 'Алекс' });
  const borya = await openPerson(network, network.homes[1], { ...server, name: 'Боря' });
  people = [alex, borya];
  await join(alex);
  await join(borya);
  return [alex, borya];
}

test('two homes that cannot reach each other talk through the TURN relay', { skip: unsupported ?? false, timeout: 150_000 }, async () => {
  const secret = randomBytes(24).toString('hex');
  const turnUrl = await network.startTurn(secret);
  const server = await network.startVoiceServer({ turnUrl, turnSecret: secret });
  const [alex, borya] = await meet(server);
  await assertHears(alex.page, 'Боря');
  await assertHears(borya.page, 'Алекс');

  // The route goes through the relay on both sides: the homes' own addresses never meet.
  for (const { page, name } of [alex, borya]) {
    const pair = await selectedPair(page);
    assert.ok(pair, `${name} has a connected pair`);
    assert.ok(pair.local === 'relay' || pair.remote === 'relay', `${name}'s pair goes through the relay: ${JSON.stringify(pair)}`);
    const relayed = pair.local === 'relay' ? pair.localAddress : pair.remoteAddress;
    assert.equal(relayed, SERVER_ADDRESS, `${name}'s relay address`);
    assert.ok(!(pair.local === 'host' && pair.remote === 'host'), `${name} has no direct pair`);
    assert.equal(await errorLine(page), '', `${name} shows no error`);
    assert.deepEqual((await page.evaluate(() => window.__states)).map(([, state]) => state).filter((s) => s === 'failed'), [], `${name} never failed`);
  }
  for (const person of [alex, borya]) assert.deepEqual(person.problems, []);

  // What the page gets from /api/rtc-config is what coturn checks: the credential
  // it holds opens a relay; one past its expiry, or signed with another secret, does not.
  const config = await alex.page.evaluate((origin) => fetch(`${origin}/api/rtc-config`, { cache: 'no-store' }).then((r) => r.json()), server.origin);
  const turn = config.iceServers.find((entry) => String(entry.urls).startsWith('turn:'));
  assert.ok(!JSON.stringify(config).includes(secret), 'the page never sees the secret');
  const sign = (username, key) => createHmac('sha1', key).update(username).digest('base64');
  const expired = `${Math.floor(Date.now() / 1000) - 60}:quillmoor-expired`;
  const forged = `${Math.floor(Date.now() / 1000) + 3600}:quillmoor-forged`;
  const home = network.homes[0];
  assert.match(network.allocateRelay(home, turn.username, turn.credential), new RegExp(`^allocated ${SERVER_ADDRESS.replaceAll('.', '\\.')}:\\d+$`));
  assert.equal(network.allocateRelay(home, expired, sign(expired, secret)), 'refused 401');
  assert.equal(network.allocateRelay(home, forged, sign(forged, 'another-secret-of-some-length')), 'refused 401');
});

test('without a TURN server the two homes never connect and say so', { skip: unsupported ?? false, timeout: 150_000 }, async (t) => {
  const server = await network.startVoiceServer();
  const [alex, borya] = await meet(server);
  const joined = Date.now();
  for (const { page, name } of [alex, borya]) {
    await page.locator('.error-line', { hasText: PEER_LOST }).waitFor({ timeout: 90_000 });
    t.diagnostic(`${name} shows "${PEER_LOST}" ${((Date.now() - joined) / 1000).toFixed(1)} s after both joined`);
    const states = (await page.evaluate(() => window.__states)).map(([, state]) => state);
    assert.ok(states.includes('failed'), `${name}: ${states.join(' ')}`);
    assert.ok(!states.includes('connected'), `${name} never connected: ${states.join(' ')}`);
    // The participants still see each other: only the media path is missing.
    await page.locator('.participant-name', { hasText: name === 'Алекс' ? 'Боря' : 'Алекс' }).waitFor();
    // The restart follows a fresh look at the server's transport settings, so it may come a moment after the text.
    await page.waitForFunction(() => window.__iceRestarts >= 1, null, { timeout: 30_000 })
      .catch(() => assert.fail(`${name} tried no ICE restart`));
  }
});
