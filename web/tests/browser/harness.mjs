// Drives Debian's Chromium through the desktop program's local asset host
// (QM_ASSET_SERVER), which serves the embedded web build with its real headers.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { after, afterEach, before } from "node:test";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { inboundAudioBytes, voiceLevel as probeVoiceLevel } from "../../../tests/support/media-probes.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
export const CHROMIUM = process.env.QM_CHROMIUM ?? "/usr/bin/chromium";
export const SERVER_URL = "https://example.test";
export const BUNDLE_PATTERN = /\/assets\/index-[^/]+\.js$/;

function assetServerPath() {
  if (process.env.QM_ASSET_SERVER) return process.env.QM_ASSET_SERVER;
  const built = path.resolve(here, "../../../build/desktop/local_asset_server");
  if (existsSync(built)) return built;
  throw new Error("QM_ASSET_SERVER is not set and build/desktop/local_asset_server does not exist");
}

/** Starts the asset host on a free loopback port; resolves with its base URL. */
export function startAssetServer(serverUrl = SERVER_URL) {
  const child = spawn(assetServerPath(), ["--port", "0", "--server-url", serverUrl], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  return new Promise((resolve, reject) => {
    let output = "";
    const timer = setTimeout(() => fail(new Error("asset server did not report its address")), 15_000);
    function fail(error) {
      clearTimeout(timer);
      child.kill();
      reject(error);
    }
    child.once("error", fail);
    child.once("exit", (code) => fail(new Error(`asset server exited with ${code}`)));
    child.stdout.on("data", (chunk) => {
      output += chunk;
      const match = /^listening (http:\/\/127\.0\.0\.1:\d+)\s*$/m.exec(output);
      if (!match) return;
      clearTimeout(timer);
      child.removeAllListeners("exit");
      resolve({
        url: match[1],
        close: () =>
          new Promise((done) => {
            if (child.exitCode !== null) return done();
            child.once("exit", () => done());
            child.kill();
          }),
      });
    });
  });
}

// Every page records the messages it posts to the desktop shell and its CSP violations.
function injectIpc() {
  const messages = [];
  const violations = [];
  Object.defineProperty(window, "__testIpcMessages", { value: messages });
  Object.defineProperty(window, "__testCspViolations", { value: violations });
  window.ipc = { postMessage: (message) => messages.push(message) };
  document.addEventListener("securitypolicyviolation", (event) => {
    violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });
}

const BROWSER_ARGS = [
  // Only loopback is reachable: the placeholder server address never
  // leaves the machine.
  "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];

/**
 * One Chromium for the test file, started at its first use with the flags
 * `args()` gives then, and closed after the file. Returns `openContext`: a
 * fresh context (its own storage, like a profile of its own) with
 * `window.ipc` injected, whose pages report console errors and uncaught page
 * errors into `problems`. Every context is closed, with its pages, after the
 * test that opened it.
 */
export function browserPerFile(args = () => []) {
  let launching = null;
  const open = new Set();
  afterEach(async () => {
    const contexts = [...open];
    open.clear();
    await Promise.all(contexts.map((client) => client.close().catch(() => undefined)));
  });
  after(async () => {
    const browser = await launching?.catch(() => null);
    await browser?.close();
  });
  return async function openContext(options = {}) {
    launching ??= launch(args());
    const client = await newClient(await launching, options);
    open.add(client);
    return client;
  };
}

function launch(args) {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: [...args, ...BROWSER_ARGS] });
}

async function newClient(browser, { viewport, ignoreHTTPSErrors = false, deviceScaleFactor } = {}) {
  const context = await browser.newContext({
    ignoreHTTPSErrors,
    ...(viewport ? { viewport } : {}),
    ...(deviceScaleFactor ? { deviceScaleFactor } : {}),
  });
  await context.addInitScript(injectIpc);
  const problems = [];
  context.on("page", (page) => watchPage(page, problems));
  return {
    context,
    problems,
    newPage: () => context.newPage(),
    close: () => context.close(),
  };
}

/** A Chromium of its own with one context as `browserPerFile` gives; closing it ends the browser. */
export async function openBrowser({ args = [], viewport } = {}) {
  const browser = await launch(args);
  const client = await newClient(browser, { viewport });
  return { ...client, close: () => browser.close() };
}

/** Opens the client at `url` in `client`, waits until its server is reachable and types `name` (unless null). */
export async function openOnline(client, url, name) {
  const page = await client.newPage();
  await page.goto(url);
  await waitForReady(page);
  await page.getByText(/^Сервер доступен/).waitFor();
  // A null name leaves the field, and the focus, alone.
  if (name !== null) await page.locator("#display-name").fill(name);
  return page;
}

// The signalling connection to the placeholder server fails by design; the
// browser reports each attempt as a failed load.
const EXPECTED_CONSOLE = /^Failed to load resource: net::ERR_NAME_NOT_RESOLVED$/;

function watchPage(page, problems) {
  page.on("console", (message) => {
    if (message.type() !== "error") return;
    const location = message.location()?.url ?? "";
    if (EXPECTED_CONSOLE.test(message.text()) && location.startsWith(`${SERVER_URL}/`)) return;
    problems.push(`console: ${message.text()} ${location}`);
  });
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
}

/** Waits until the client has mounted and told the watchdog. */
export async function waitForReady(page) {
  await page.waitForFunction(() => document.getElementById("quillmoor-boot")?.hidden === true);
  await page.waitForFunction(() => window.__testIpcMessages.length > 0);
}

export async function bootScreen(page) {
  return page.evaluate(() => ({
    bootHidden: document.getElementById("quillmoor-boot").hidden,
    errorHidden: document.getElementById("quillmoor-boot-error").hidden,
    loadingHidden: document.getElementById("quillmoor-boot-loading").hidden,
    rootHidden: document.getElementById("root").hidden,
    message: document.getElementById("quillmoor-boot-message").textContent,
    details: document.getElementById("quillmoor-boot-details").textContent,
    recoverHidden: document.getElementById("quillmoor-boot-recover").hidden,
    text: document.body.innerText,
  }));
}

export async function waitForFailure(page) {
  await page.waitForFunction(() => document.getElementById("quillmoor-boot-error")?.hidden === false);
  return bootScreen(page);
}

export async function storageSnapshot(page) {
  return page.evaluate(() => Object.fromEntries(Object.entries(localStorage)));
}

const DEV_SERVER = path.resolve(here, "../../../tools/dev-server/server.mjs");
export const OWNER_PASSWORD = "owner-secret-for-tests";

/**
 * Starts the development voice server on loopback (a fixed `port` restarts it
 * where it was; `args` are further options, such as its media-server mode);
 * resolves with its origin and the SPKI hash of its certificate.
 */
export function startDevServer({ profile, port = 0, args = [] }) {
  const child = spawn(process.execPath, [DEV_SERVER, "--port", String(port), "--profile", profile, ...args], {
    stdio: ["ignore", "pipe", "pipe"],
    env: { ...process.env, QUILLMOOR_DEV_OWNER_PASSWORD: OWNER_PASSWORD },
  });
  child.stderr.resume();
  return new Promise((resolve, reject) => {
    let output = "";
    // Generous: the start competes with browsers on a small machine.
    const timer = setTimeout(() => fail(new Error("dev server did not report its address")), 60_000);
    function fail(error) {
      clearTimeout(timer);
      child.kill();
      reject(error);
    }
    child.once("error", fail);
    child.once("exit", (code) => fail(new Error(`dev server exited with ${code}`)));
    child.stdout.on("data", (chunk) => {
      output += chunk;
      const match = /^listening (https:\/\/127\.0\.0\.1:(\d+)) spki=(\S+)\s*$/m.exec(output);
      if (!match) return;
      clearTimeout(timer);
      child.removeAllListeners("exit");
      resolve({
        origin: match[1],
        port: Number(match[2]),
        spki: match[3],
        close: () =>
          new Promise((done) => {
            if (child.exitCode !== null) return done();
            child.once("exit", () => done());
            child.kill("SIGTERM");
          }),
      });
    });
  });
}

/** Browser flags for talking to the dev server with fake media devices. */
export function devServerArgs(spki) {
  return [
    `--ignore-certificate-errors-spki-list=${spki}`,
    "--use-fake-ui-for-media-stream",
    "--use-fake-device-for-media-stream",
  ];
}

// ---------------------------------------------------------------------------
// People in rooms of the development voice server.

/**
 * Records every peer connection of the page in `window.__connections` and
 * counts the offers applied over a local one in `window.__collisions`. While
 * `window.__offerGate` is set, a connection that made an offer keeps it (its
 * negotiation waits in `setLocalDescription`, the offer not yet sent) until
 * the gate opens, and its ICE candidates go out after the offer.
 */
function recordConnections() {
  const connections = [];
  let collisions = 0;
  const Original = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Original {
    constructor(...args) {
      super(...args);
      connections.push(this);
    }
    setRemoteDescription(description) {
      // An offer that waits behind an answer being applied runs once the connection
      // is stable again: it is no collision.
      if (description?.type === "offer" && this.signalingState === "have-local-offer" && !this.answerPending) {
        collisions += 1;
      }
      if (description?.type !== "answer") return super.setRemoteDescription(description);
      this.answerPending = true;
      return super.setRemoteDescription(description).finally(() => {
        this.answerPending = false;
      });
    }
    async setLocalDescription(...args) {
      await super.setLocalDescription(...args);
      const gate = window.__offerGate;
      if (gate && this.signalingState === "have-local-offer") {
        gate.held += 1;
        await gate.opened;
      }
    }
    addEventListener(type, listener, options) {
      if (type !== "icecandidate") return super.addEventListener(type, listener, options);
      return super.addEventListener(
        type,
        (event) => {
          const gate = window.__offerGate;
          if (!gate) return listener.call(this, event);
          // After the gate opens the held offer goes out within the same task.
          gate.opened.then(() => setTimeout(() => listener.call(this, event)));
        },
        options,
      );
    }
  };
  Object.defineProperty(window, "__connections", { value: connections });
  Object.defineProperty(window, "__collisions", { get: () => collisions });
}

// The device storage a person starts with, written before the client reads it.
function storeSettings(stored) {
  try {
    for (const [key, value] of Object.entries(stored)) localStorage.setItem(key, value);
  } catch {
    // A document without storage of its own (about:blank).
  }
}

/** A camera small enough for four people encoding for three others each on two cores. */
export const SMALL_CAMERA = { "qm-camera-resolution": "320x240", "qm-camera-fps": "15", "qm-camera-bitrate": "250" };

/** The desktop program's local origin, as its web view names it. */
export const LOCAL_ORIGIN = "https://qmapp.localhost";
const OVERLAY = path.resolve(here, "../../../updater/overlay/overlay.js");

/**
 * Browser flags for pages on the local origin: Chromium counts a routed origin
 * as public and keeps it from the loopback voice server, which the program's web
 * view (whose origin is its own scheme) never does.
 */
export const DESKTOP_ARGS = ["--disable-features=LocalNetworkAccessChecks,PrivateNetworkAccessRespectPreflightResults"];

/**
 * Makes `context` show the client as the desktop program does: every request to
 * the local origin is answered by the asset host at `assetsUrl` (with its own
 * headers), and the update overlay is injected into every document before its
 * scripts, as the program's web view injects it.
 */
export async function asDesktop(context, assetsUrl) {
  await context.route(`${LOCAL_ORIGIN}/**`, async (route) => {
    const url = new URL(route.request().url());
    const response = await route.fetch({ url: `${assetsUrl}${url.pathname}${url.search}` });
    await route.fulfill({ response });
  });
  await context.addInitScript({ content: readFileSync(OVERLAY, "utf8") });
}

/**
 * For a test file: the development voice server on a fresh profile folder, the
 * asset host pointing at it, and one browser with fake media devices.
 * `person(name)` opens a fresh context on the client, online, with `name`
 * typed; the person is gone after the test. With `desktop`, the person sees the
 * client on the local origin with the update overlay, as in the program.
 * `rooms` ({id, name, topic} each) replaces the server's one default room;
 * `browserArgs` are further flags for the file's browser (`DESKTOP_ARGS` for
 * people with `desktop`).
 */
export function voiceRoomFixture({ rooms, browserArgs = [] } = {}) {
  const fixture = { profile: null, voice: null, assets: null, person };
  before(async () => {
    fixture.profile = await mkdtemp(path.join(tmpdir(), "qm-voice-"));
    if (rooms) await writeFile(path.join(fixture.profile, "rooms.json"), JSON.stringify({ rooms }));
    fixture.voice = await startDevServer({ profile: fixture.profile });
    fixture.assets = await startAssetServer(fixture.voice.origin);
  });
  const openContext = browserPerFile(() => [
    ...devServerArgs(fixture.voice.spki),
    "--autoplay-policy=no-user-gesture-required",
    ...browserArgs,
  ]);
  after(async () => {
    await fixture.assets?.close();
    await fixture.voice?.close();
    if (fixture.profile) await rm(fixture.profile, { recursive: true, force: true });
  });

  async function person(name, { viewport, ignoreHTTPSErrors, stored, initScript, desktop, deviceScaleFactor } = {}) {
    const client = await openContext({ viewport, ignoreHTTPSErrors, deviceScaleFactor });
    await client.context.addInitScript(recordConnections);
    if (stored) await client.context.addInitScript(storeSettings, stored);
    if (initScript) await client.context.addInitScript(initScript);
    if (desktop) await asDesktop(client.context, fixture.assets.url);
    const page = await openOnline(client, desktop ? `${LOCAL_ORIGIN}/` : `${fixture.assets.url}/`, name);
    return { client, page, name };
  }
  return fixture;
}

export async function join(page, room = "Общий") {
  await page.getByRole("button", { name: `Войти в «${room}»` }).click();
  await page.locator(".room-stage").waitFor();
}

/** Everyone of `people` still in a room leaves it. */
export async function leaveAll(people) {
  for (const { page } of people) {
    if (await page.locator(".room-stage").count()) await page.getByRole("button", { name: "Выйти" }).click();
  }
}

export const voiceSelector = (name) => `audio[data-audio-kind="voice"][aria-label="Голос ${name}"]`;

/** The loudest RMS level of `name`'s voice player over `ms`. */
export const voiceLevel = (page, name, ms = 1_500) => page.evaluate(probeVoiceLevel, { selector: voiceSelector(name), ms });

export async function waitForVoice(page, name, timeout = 20_000) {
  await page.locator(voiceSelector(name)).waitFor({ state: "attached", timeout });
}

/** Voice from `name` is heard on `page`: energy in the player and audio bytes still arriving. */
export async function assertHears(page, name) {
  await waitForVoice(page, name);
  const before = await page.evaluate(inboundAudioBytes);
  let level = 0;
  // Each probe listens a while; on a busy machine the first sound may come late.
  const deadline = Date.now() + 30_000;
  while (level < 0.02 && Date.now() < deadline) level = await voiceLevel(page, name);
  const afterward = await page.evaluate(inboundAudioBytes);
  assert.ok(level >= 0.02, `${name} is heard (level ${level})`);
  assert.ok(afterward.some((bytes, index) => bytes > (before[index] ?? 0)), "audio bytes keep arriving");
}
