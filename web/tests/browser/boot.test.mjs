import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import {
  browserPerFile,
  BUNDLE_PATTERN,
  bootScreen,
  SERVER_URL,
  startAssetServer,
  storageSnapshot,
  waitForFailure,
  waitForReady,
} from "./harness.mjs";

let server;
const openContext = browserPerFile();
// Each test gets a fresh context of the file's browser.
const withContext = (run) => openContext().then(run);
before(async () => {
  server = await startAssetServer();
});
after(async () => {
  await server?.close();
});

describe("boot", () => {
  test("a normal boot hides the boot screen and posts desktop_ready once, without errors", () =>
    withContext(async (client) => {
      const page = await client.newPage();
      // The client's first connection attempt fails once it is mounted; a stray
      // second announcement from the start-up would come before that.
      const attempt = page.waitForEvent("requestfailed", (request) => request.url().startsWith(`${SERVER_URL}/socket.io/`));
      await page.goto(`${server.url}/`);
      await waitForReady(page);
      await attempt;
      const state = await page.evaluate(() => ({
        messages: [...window.__testIpcMessages],
        violations: [...window.__testCspViolations],
        rootHidden: document.getElementById("root").hidden,
        heading: document.querySelector("#root h1")?.textContent,
        rootText: document.getElementById("root").innerText,
        theme: document.documentElement.getAttribute("data-theme"),
        themeColor: document.querySelector('meta[name="theme-color"]').content,
      }));
      assert.deepEqual(state.messages, ['{"action":"desktop_ready"}']);
      assert.equal(state.rootHidden, false);
      assert.equal(state.heading, "Quillmoor");
      // The placeholder server never answers: the room screen waits for it.
      assert.match(state.rootText, /Подключение\.\.\./);
      assert.match(state.rootText, /Нет соединения/);
      assert.equal(state.theme, "green");
      assert.equal(state.themeColor, "#111219");
      assert.deepEqual(state.violations, []);
      assert.deepEqual(client.problems, []);
    }));

  test("a bundle that fails to load shows its path only", () =>
    withContext(async (client) => {
      const page = await client.newPage();
      await page.route(BUNDLE_PATTERN, (route) => route.abort());
      await page.goto(`${server.url}/`);
      const screen = await waitForFailure(page);
      const bundlePath = await page.evaluate(() => new URL(document.querySelector('script[type="module"]').src).pathname);
      assert.match(bundlePath, /^\/assets\/index-[^/]+\.js$/);
      assert.equal(screen.message, `Не удалось загрузить файл интерфейса: ${bundlePath}`);
      assert.match(screen.details, new RegExp(`^Код: startup-asset-load-error\\nФайл: ${bundlePath}\\nБраузер: .+`));
      assert.equal(screen.rootHidden, true);
      assert.ok(!screen.text.includes("127.0.0.1"), screen.text);
      assert.deepEqual(await page.evaluate(() => window.__testIpcMessages), []);
    }));

  test("a start that never mounts times out, and a late start still recovers", { timeout: 40_000 }, () =>
    withContext(async (client) => {
      const page = await client.newPage();
      let release;
      const released = new Promise((resolve) => (release = resolve));
      await page.route(BUNDLE_PATTERN, async (route) => {
        await released;
        await route.continue();
      });
      // The watchdog's ten seconds pass on the page's own clock, half a second at a
      // time, so the test does not wait for them and still sees when the screen comes.
      await page.clock.install();
      await page.goto(`${server.url}/`, { waitUntil: "commit" });
      const shown = () => page.evaluate(() => document.getElementById("quillmoor-boot-error")?.hidden === false);
      let elapsed = 0;
      while (!(await shown()) && elapsed < 15_000) {
        await page.clock.runFor(500);
        elapsed += 500;
      }
      assert.ok(elapsed >= 10_000, `the timeout screen came after ${elapsed} ms of page time`);
      const screen = await bootScreen(page);
      assert.equal(
        screen.message,
        "Интерфейс не запустился за 10 секунд. Можно повторить загрузку или обновить кэш интерфейса.",
      );
      assert.match(screen.details, /^Код: startup-timeout\nБраузер: /);
      await page.clock.resume();
      release();
      await waitForReady(page);
      const after = await bootScreen(page);
      assert.equal(after.bootHidden, true);
      assert.equal(after.rootHidden, false);
      assert.deepEqual(await page.evaluate(() => window.__testIpcMessages), ['{"action":"desktop_ready"}']);
    }));

  test("a missing configuration stops the start with its message and the bundle's path", () =>
    withContext(async (client) => {
      const page = await client.newPage();
      await page.route(/\/desktop-config\.js$/, (route) =>
        route.fulfill({ status: 200, contentType: "text/javascript; charset=utf-8", body: "" }),
      );
      await page.goto(`${server.url}/`);
      const screen = await waitForFailure(page);
      assert.match(screen.message, /Приложение не получило адрес сервера\. Открой настройки сервера и подключись заново\./);
      assert.match(screen.details, /^Код: startup-script-error\nФайл: \/assets\/index-[^/]+\.js\n/);
      assert.ok(!screen.text.includes("127.0.0.1"), screen.text);
    }));

  test("without the watchdog file the fallback explains, and a starting client still hides it", () =>
    withContext(async (client) => {
      const page = await client.newPage();
      await page.route(/\/boot\.js$/, (route) => route.abort());
      await page.route(BUNDLE_PATTERN, (route) => route.abort());
      await page.goto(`${server.url}/`);
      const screen = await bootScreen(page);
      assert.equal(screen.errorHidden, false);
      assert.equal(screen.loadingHidden, true);
      assert.equal(
        screen.message,
        "Не удалось загрузить начальный файл интерфейса. Открой ссылку ниже или обнови страницу.",
      );
      assert.equal(screen.details, "Код: bootstrap-file-load-error");
      assert.equal(screen.recoverHidden, true);

      await page.unroute(BUNDLE_PATTERN);
      await page.reload();
      await waitForReady(page);
      assert.equal((await bootScreen(page)).bootHidden, true);
    }));

  test("an error caught by the interface brings the boot screen back over its error screen", () =>
    withContext(async (client) => {
      const page = await client.newPage();
      // The document refuses the theme attribute once the client runs, as a
      // browser with restricted storage access refuses storage.
      await page.addInitScript(() => {
        const setAttribute = Element.prototype.setAttribute;
        Element.prototype.setAttribute = function (name, value) {
          if (name === "data-theme" && this === document.documentElement && document.readyState !== "loading") {
            throw new DOMException("Доступ запрещён", "SecurityError");
          }
          return setAttribute.call(this, name, value);
        };
      });
      await page.goto(`${server.url}/`);
      const screen = await waitForFailure(page);
      assert.equal(screen.message, "Доступ запрещён");
      assert.match(screen.details, /^Код: react-startup-error\n/);
      const fallback = await page.locator('section[role="alert"]').innerText();
      assert.match(
        fallback,
        /Браузер ограничил доступ к сохранённым настройкам\. Попробуй перезапустить приложение с безопасными настройками качества\./,
      );
      const restart = await page.locator('section[role="alert"] a').getAttribute("href");
      assert.equal(restart, `${server.url}/?safe=1`);
    }));
});

describe("recovery and safe mode", () => {
  test("recovery unregisters the shell worker, deletes only shell caches and opens safe mode", () =>
    withContext(async (client) => {
      const page = await client.newPage();
      await page.goto(`${server.url}/`);
      await waitForReady(page);
      await page.evaluate(async () => {
        await navigator.serviceWorker.register("/sw.js");
        // "ready" comes while the worker still activates; its clean-up of older shell
        // caches ends only with the "activated" state.
        const worker = (await navigator.serviceWorker.ready).active;
        if (worker.state !== "activated") {
          await new Promise((resolve) =>
            worker.addEventListener("statechange", () => worker.state === "activated" && resolve()),
          );
        }
        await caches.open("quillmoor-shell-v17");
        await caches.open("keep-me");
        localStorage.setItem("qm-camera-bitrate", "9000");
      });
      assert.deepEqual(
        (await page.evaluate(() => caches.keys())).sort(),
        ["keep-me", "quillmoor-shell-v17", "quillmoor-shell-v18"],
      );
      await page.evaluate(() => window.__quillmoorBoot.fail("Проверка", "client-startup-error"));
      const navigation = page.waitForRequest((request) => request.isNavigationRequest());
      await page.click("#quillmoor-boot-recover");
      const request = await navigation;
      assert.match(new URL(request.url()).search, /^\?safe=1&boot=\d+$/);
      assert.equal(new URL(request.url()).pathname, "/");
      await waitForReady(page);
      const after = await page.evaluate(async () => ({
        registrations: (await navigator.serviceWorker.getRegistrations()).length,
        caches: await caches.keys(),
        search: location.search,
        bitrate: localStorage.getItem("qm-camera-bitrate"),
      }));
      assert.equal(after.registrations, 0);
      assert.deepEqual(after.caches, ["keep-me"]);
      assert.doesNotMatch(after.search, /safe=/);
      assert.equal(after.bitrate, "1500");
    }));

  test("safe mode writes the seven defaults, keeps the rest and cleans the address", () =>
    withContext(async (client) => {
      const page = await client.newPage();
      await page.goto(`${server.url}/`);
      await waitForReady(page);
      await page.evaluate(() => {
        localStorage.clear();
        localStorage.setItem("qm-camera-bitrate", "9000");
        localStorage.setItem("qm-screen-resolution", "3840");
        localStorage.setItem("qm-camera-device", "cam-2");
        localStorage.setItem("quillmoor-name", "Аня");
        localStorage.setItem("qm-theme", "teal");
      });
      await page.goto(`${server.url}/?save=1&x=2`);
      await waitForReady(page);
      assert.equal(await page.evaluate(() => location.search), "?x=2");
      assert.deepEqual(await storageSnapshot(page), {
        "qm-camera-resolution": "1280",
        "qm-camera-fps": "30",
        "qm-camera-bitrate": "1500",
        "qm-camera-device": "",
        "qm-screen-resolution": "1280",
        "qm-screen-fps": "30",
        "qm-screen-bitrate": "2500",
        "quillmoor-name": "Аня",
        "qm-theme": "teal",
        // Written back by the room client at start, as read.
        "qm-mirror-camera": "false",
        "qm-noise-suppression": "true",
        "qm-echo-cancellation": "false",
        "qm-auto-gain-control": "false",
      });
    }));

  test("storage that throws on every access still boots", () =>
    withContext(async (client) => {
      const page = await client.newPage();
      await page.addInitScript(() => {
        Object.defineProperty(window, "localStorage", {
          configurable: true,
          get() {
            throw new DOMException("Доступ запрещён", "SecurityError");
          },
        });
      });
      await page.goto(`${server.url}/?safe=1`);
      await waitForReady(page);
      assert.deepEqual(await page.evaluate(() => window.__testIpcMessages), ['{"action":"desktop_ready"}']);
      assert.equal(await page.evaluate(() => location.search), "");
      await page.getByRole("button", { name: "Темы оформления" }).click();
      await page.getByRole("radio", { name: "Чёрная" }).check();
      assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-theme")), "black");
      assert.deepEqual(client.problems, []);
    }));
});
