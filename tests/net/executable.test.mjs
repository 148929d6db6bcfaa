// The real executable at one home and a Chromium page at another: they hear
// each other through the TURN relay. Runs under tests/e2e/run.sh (Xvfb).
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { createConnection, createServer } from 'node:net';
import { after, before, test } from 'node:test';
import { Shell, answerPrompt, waitUntil } from '../e2e/harness.mjs';
import { PageSession } from '../e2e/cdp.mjs';
import { join as joinAs, openClient } from '../e2e/client.mjs';
import { inboundAudioBytes, inPage, voiceLevel } from '../support/media-probes.mjs';
import { networkUnsupported, SERVER_ADDRESS, TestNetwork } from './netns.mjs';
import { assertHears, join, openPerson, selectedPair, voiceSelector } from './people.mjs';

const unsupported = networkUnsupported();
if (unsupported) console.log(`net tests skipped: ${unsupported}`);

const DESKTOP = 'Десктоп';
const BROWSER = 'Браузер';

let network;
let server;
before(async () => {
  if (unsupported) return;
  network = await TestNetwork.create({ homes: 2 });
  const secret = randomBytes(24).toString('hex');
  const turnUrl = await network.startTurn(secret);
  server = await network.startVoiceServer({ turnUrl, turnSecret: secret });
});
after(async () => {
  await network?.remove();
});

/** A DevTools session with the executable's page, whose debugging port lives on the home's loopback. */
async function desktopSession(shell, home) {
  const socket = await network.bridgeFromHome(home, shell.port);
  const local = createServer((incoming) => {
    const outgoing = createConnection({ path: socket });
    incoming.pipe(outgoing).pipe(incoming);
    incoming.on('error', () => outgoing.destroy());
    outgoing.on('error', () => incoming.destroy());
  });
  await new Promise((done) => local.listen(0, '127.0.0.1', done));
  shell.bridge = local;
  return PageSession.connect(local.address().port, { timeoutMs: 60_000 });
}

test('the executable at one home and a Chromium page at another hear each other through the relay', { skip: unsupported ?? false, timeout: 240_000 }, async () => {
  const home = network.homes[0];
  const shell = await Shell.start({
    settings: `{\n  "serverUrl": "${server.origin}"\n}`,
    prefix: ['ip', 'netns', 'exec', home.ns],
    env: { QTWEBENGINE_CHROMIUM_FLAGS: `--ignore-certificate-errors-spki-list=${server.spki} --use-fake-device-for-media-stream` },
  });
  let browser;
  try {
    try {
      // A loaded machine was seen to take well over the usual 15 s to start the engine.
      await waitUntil(() => shell.receipt(), { timeoutMs: 90_000, what: 'the start-up receipt (desktop_ready)' });
      await shell.mainWindow();
    } catch (error) {
      error.message += `; the executable says: ${shell.stderr.split('\n').slice(-6).join(' / ').slice(0, 800)}`;
      throw error;
    }
    const desktop = await desktopSession(shell, home);
    shell.session = desktop;
    await openClient(desktop, undefined, { timeoutMs: 60_000 });
    assert.equal(await desktop.evaluate('window.__QUILLMOOR_DESKTOP__.serverUrl'), server.origin);

    await joinAs(desktop, DESKTOP);
    await answerPrompt(shell, 'Return', 'the microphone prompt');
    await desktop.waitFor(`!!document.querySelector('.room-stage')`, { timeoutMs: 30_000, what: 'the room stage' });

    browser = await openPerson(network, network.homes[1], { ...server, name: BROWSER });
    await join(browser);

    // The executable hears the page.
    await desktop.waitFor(`!!document.querySelector(${JSON.stringify(voiceSelector(BROWSER))})?.srcObject`,
      { timeoutMs: 60_000, what: `the voice player of ${BROWSER}` });
    const bytesBefore = await desktop.evaluate(inPage(inboundAudioBytes));
    let level = 0;
    const deadline = Date.now() + 60_000;
    while (level < 0.02 && Date.now() < deadline) {
      level = await desktop.evaluate(inPage(voiceLevel, { selector: voiceSelector(BROWSER) }));
    }
    const bytesAfter = await desktop.evaluate(inPage(inboundAudioBytes));
    assert.ok(level >= 0.02, `the executable hears ${BROWSER} (level ${level})`);
    assert.ok(bytesAfter.some((bytes, index) => bytes > (bytesBefore[index] ?? 0)), 'audio bytes keep arriving in the executable');
    // And the page hears the executable.
    await assertHears(browser.page, DESKTOP, 60_000);

    const pair = await selectedPair(browser.page);
    assert.ok(pair && (pair.local === 'relay' || pair.remote === 'relay'), `the page's route goes through the relay: ${JSON.stringify(pair)}`);
    const desktopPair = JSON.parse(await desktop.evaluate(`(async () => {
      const connection = window.__connections.find((c) => c.connectionState === 'connected');
      const stats = await connection.getStats();
      for (const report of stats.values()) {
        if (report.type !== 'transport' || !report.selectedCandidatePairId) continue;
        const pair = stats.get(report.selectedCandidatePairId);
        return JSON.stringify({ local: stats.get(pair.localCandidateId).candidateType, localAddress: stats.get(pair.localCandidateId).address,
          remote: stats.get(pair.remoteCandidateId).candidateType, remoteAddress: stats.get(pair.remoteCandidateId).address });
      }
      return 'null';
    })()`));
    assert.ok(desktopPair && (desktopPair.local === 'relay' || desktopPair.remote === 'relay'),
      `the executable's route goes through the relay: ${JSON.stringify(desktopPair)}`);
    const relayed = desktopPair.local === 'relay' ? desktopPair.localAddress : desktopPair.remoteAddress;
    assert.equal(relayed, SERVER_ADDRESS);
  } finally {
    await browser?.close();
    shell.bridge?.close();
    await shell.stop();
  }
});
