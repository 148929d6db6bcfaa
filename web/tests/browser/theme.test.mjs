import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { browserPerFile, BUNDLE_PATTERN, startAssetServer, waitForReady } from "./harness.mjs";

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

function themeOf(page) {
  return page.evaluate(() => ({
    theme: document.documentElement.getAttribute("data-theme"),
    themeColor: document.querySelector('meta[name="theme-color"]').content,
    stored: localStorage.getItem("qm-theme"),
  }));
}

describe("themes", () => {
  test("the early script applies a stored id before the client and refuses other shapes", () =>
    withContext(async (client) => {
      const page = await client.newPage();
      await page.goto(`${server.url}/`);
      await waitForReady(page);
      // Without the bundle only the early script acts on the stored value.
      await page.route(BUNDLE_PATTERN, (route) => route.abort());
      for (const [stored, applied] of [
        ["graphite", "graphite"],
        ["Graphite", null],
      ]) {
        await page.evaluate((value) => localStorage.setItem("qm-theme", value), stored);
        await page.reload();
        assert.equal((await themeOf(page)).theme, applied, stored);
      }
      // The client then shows an unknown value as green and stores that.
      await page.unroute(BUNDLE_PATTERN);
      await page.reload();
      await waitForReady(page);
      assert.deepEqual(await themeOf(page), { theme: "green", themeColor: "#111219", stored: "green" });
    }));

  test("choosing white sets the theme colour and changes a second open page", () =>
    withContext(async (client) => {
      const first = await client.newPage();
      await first.goto(`${server.url}/`);
      await waitForReady(first);
      const second = await client.context.newPage();
      await second.goto(`${server.url}/`);
      await waitForReady(second);

      await first.getByRole("button", { name: "Темы оформления" }).click();
      await first.getByRole("radio", { name: "Белая" }).check();
      assert.deepEqual(await themeOf(first), { theme: "white", themeColor: "#f5f7fb", stored: "white" });
      await second.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "white");
      assert.deepEqual(await themeOf(second), { theme: "white", themeColor: "#f5f7fb", stored: "white" });

      // A cleared storage in one page gives the default in the other.
      await second.evaluate(() => localStorage.clear());
      await first.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "green");
      assert.equal((await themeOf(first)).themeColor, "#111219");
      assert.deepEqual(client.problems, []);
    }));

  test("the dialog focuses the chosen theme and closes by its buttons, Escape and the backdrop", () =>
    withContext(async (client) => {
      const page = await client.newPage();
      await page.goto(`${server.url}/`);
      await waitForReady(page);
      await page.evaluate(() => localStorage.setItem("qm-theme", "teal"));
      await page.reload();
      await waitForReady(page);

      const button = page.getByRole("button", { name: "Темы оформления" });
      const dialog = page.getByRole("dialog", { name: "Темы оформления" });
      const isOpen = () => page.evaluate(() => document.querySelector('dialog[aria-labelledby="theme-dialog-title"]').open);
      const closers = [
        ["close button", () => page.getByRole("button", { name: "Закрыть темы" }).click()],
        ["Готово", () => page.getByRole("button", { name: "Готово" }).click()],
        ["Escape", () => page.keyboard.press("Escape")],
        ["backdrop", () => page.mouse.click(3, 3)],
      ];
      for (const [name, close] of closers) {
        await button.click();
        assert.equal(await isOpen(), true, name);
        assert.equal(await button.getAttribute("aria-expanded"), "true");
        const focused = await page.evaluate(() => ({
          value: document.activeElement?.value,
          name: document.activeElement?.name,
        }));
        assert.deepEqual(focused, { value: "teal", name: "quillmoor-theme" });
        await close();
        // The dialog closes at once; the button learns of it from the "close" event that follows.
        await page.waitForFunction(
          () =>
            !document.querySelector('dialog[aria-labelledby="theme-dialog-title"]').open &&
            document.querySelector('button[aria-label="Темы оформления"]').getAttribute("aria-expanded") === "false",
          undefined,
          { timeout: 5_000 },
        ).catch(() => undefined);
        assert.equal(await isOpen(), false, name);
        assert.equal(await button.getAttribute("aria-expanded"), "false", name);
      }

      // A press inside the dialog's own box does not close it.
      await button.click();
      const box = await dialog.boundingBox();
      await page.mouse.click(box.x + 4, box.y + 4);
      assert.equal(await isOpen(), true);
      assert.equal(await page.getByRole("radio").count(), 10);
      assert.equal(await page.getByRole("radio", { checked: true }).getAttribute("value"), "teal");
      assert.equal(
        await page.getByRole("radio", { name: "Бирюзовая" }).getAttribute("aria-describedby"),
        "theme-note-teal",
      );
      assert.equal(await page.locator("#theme-note-teal").textContent(), "Свежие морские цвета");
      // Each preview paints its own theme.
      const previewBackground = await page.evaluate(() =>
        getComputedStyle(document.querySelector('.theme-preview[data-theme="white"]')).getPropertyValue("--bg").trim(),
      );
      assert.equal(previewBackground, "#f5f7fb");
    }));
});
