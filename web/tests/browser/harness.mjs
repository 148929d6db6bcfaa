// Drives Debian's Chromium through the desktop program's local asset host
// (QM_ASSET_SERVER), which serves the embedded web build with its real headers.
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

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

/**
 * A fresh browser profile with `window.ipc` injected: every page records the
 * messages it posts to the desktop shell, its CSP violations, console errors
 * and uncaught page errors.
 */
export async function openBrowser({ args = [], viewport } = {}) {
  const profile = await mkdtemp(path.join(tmpdir(), "qm-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    ...(viewport ? { viewport } : {}),
    args: [
      ...args,
      // Only loopback is reachable: the placeholder server address never
      // leaves the machine.
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
  await context.addInitScript(() => {
    const messages = [];
    const violations = [];
    Object.defineProperty(window, "__testIpcMessages", { value: messages });
    Object.defineProperty(window, "__testCspViolations", { value: violations });
    window.ipc = { postMessage: (message) => messages.push(message) };
    document.addEventListener("securitypolicyviolation", (event) => {
      violations.push(`${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  const problems = [];
  context.on("page", (page) => watchPage(page, problems));
  for (const page of context.pages()) watchPage(page, problems);
  return {
    context,
    problems,
    profile,
    async newPage() {
      const existing = context.pages().find((page) => page.url() === "about:blank" && !page.__taken);
      const page = existing ?? (await context.newPage());
      page.__taken = true;
      return page;
    },
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

/** Opens the client at `url` in `browser`, waits until its server is reachable and types `name`. */
export async function openOnline(browser, url, name) {
  const page = await browser.newPage();
  await page.goto(url);
  await waitForReady(page);
  await page.getByText(/^Сервер доступен/).waitFor();
  await page.locator("#display-name").fill(name);
  return page;
}

/** Runs `run` with a fresh browser from `openBrowser` and closes it afterwards. */
export async function withBrowser(run) {
  const browser = await openBrowser();
  try {
    await run(browser);
  } finally {
    await browser.close();
  }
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
 * where it was); resolves with its origin and the SPKI hash of its certificate.
 */
export function startDevServer({ profile, port = 0 }) {
  const child = spawn(process.execPath, [DEV_SERVER, "--port", String(port), "--profile", profile], {
    stdio: ["ignore", "pipe", "pipe"],
    env: { ...process.env, QUILLMOOR_DEV_OWNER_PASSWORD: OWNER_PASSWORD },
  });
  child.stderr.resume();
  return new Promise((resolve, reject) => {
    let output = "";
    const timer = setTimeout(() => fail(new Error("dev server did not report its address")), 30_000);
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
