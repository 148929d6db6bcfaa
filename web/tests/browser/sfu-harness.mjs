// Rooms on the media-server path: the test media server of tools/media-server
// started in this process (so a test can read and steer what it forwards), the
// development voice server granting rooms to it, the asset host, and one
// Chromium with fake media devices trusting both servers' keys.
import { copyFile, mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before } from "node:test";
import { browserPerFile, openOnline, startAssetServer, startDevServer } from "./harness.mjs";
import { createCertificate } from "../../../tools/dev-server/lib/cert.mjs";
import { startMediaServer } from "../../../tools/media-server/lib/server.mjs";
import { recordConnections } from "../../../tests/support/page-scripts.mjs";

export const MEDIA_API_KEY = "quillmoor-browser-tests";

/**
 * The voice server in livekit mode, granting `url` with tokens signed by
 * `secret`; resolves with its origin, SPKI hash and a close function.
 */
export async function startGrantingVoiceServer({ profile, url, secret }) {
  await mkdir(profile, { recursive: true, mode: 0o700 });
  const secretFile = path.join(profile, "media-secret");
  await writeFile(secretFile, `${secret}\n`, { mode: 0o600 });
  return startDevServer({
    profile,
    args: ["--mode", "livekit", "--livekit-url", url, "--livekit-api-key", MEDIA_API_KEY, "--livekit-secret-file", secretFile],
  });
}

function storeSettings(stored) {
  try {
    for (const [key, value] of Object.entries(stored)) localStorage.setItem(key, value);
  } catch {
    // A document without storage of its own.
  }
}

/**
 * For a test file: the media server (in-process), the voice server granting it,
 * the asset host, and `person(name)` as in `voiceRoomFixture`. `fixture.media`
 * offers `layers()`, `setLoss(who, ratio)` and `dropSignal(who)`; `who` may be
 * a display name. Also `spareVoiceServer(options)`: another voice server (same
 * asset host not included) for grants that must fail.
 */
export function mediaRoomFixture() {
  const fixture = { profile: null, media: null, voice: null, assets: null, person, secret: null };
  before(async () => {
    fixture.profile = await mkdtemp(path.join(tmpdir(), "qm-sfu-"));
    const { key, cert, spki } = await createCertificate(fixture.profile);
    fixture.secret = `secret-${Math.random().toString(36).slice(2)}`;
    fixture.media = await startMediaServer({ key, cert, apiKey: MEDIA_API_KEY, secret: fixture.secret });
    fixture.mediaSpki = spki;
    const voiceProfile = path.join(fixture.profile, "voice");
    fixture.voice = await startGrantingVoiceServer({ profile: voiceProfile, url: fixture.media.url, secret: fixture.secret });
    fixture.assets = await startAssetServer(fixture.voice.origin);
  });
  const openContext = browserPerFile(() => [
    `--ignore-certificate-errors-spki-list=${fixture.voice.spki},${fixture.mediaSpki}`,
    "--use-fake-ui-for-media-stream",
    "--use-fake-device-for-media-stream",
    "--autoplay-policy=no-user-gesture-required",
  ]);
  after(async () => {
    await fixture.assets?.close();
    await fixture.voice?.close();
    await fixture.media?.close();
    if (fixture.profile) await rm(fixture.profile, { recursive: true, force: true });
  });

  /**
   * Another voice server and asset host that grant `url` with `secret`, for
   * grants that must fail. It keeps the main voice server's certificate, which
   * the browser already trusts.
   */
  fixture.spareRoom = async ({ url, secret }) => {
    const profile = path.join(fixture.profile, `spare-${Math.random().toString(36).slice(2)}`);
    await mkdir(profile, { recursive: true });
    for (const file of ["cert.pem", "key.pem"]) await copyFile(path.join(fixture.profile, "voice", file), path.join(profile, file));
    const voice = await startGrantingVoiceServer({ profile, url, secret });
    const assets = await startAssetServer(voice.origin);
    return {
      url: `${assets.url}/`,
      async close() {
        await assets.close();
        await voice.close();
      },
    };
  };

  async function person(name, { viewport, stored, url } = {}) {
    const client = await openContext({ viewport });
    await client.context.addInitScript(recordConnections);
    if (stored) await client.context.addInitScript(storeSettings, stored);
    const page = await openOnline(client, url ?? `${fixture.assets.url}/`, name);
    return { client, page, name };
  }
  return fixture;
}

/** A loopback port that nothing listens on. */
export function closedPort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}
