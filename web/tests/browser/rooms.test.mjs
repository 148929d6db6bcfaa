// Rooms against the real development voice server: several Chromium pages
// with fake media devices, served by the real asset host.
import assert from "node:assert/strict";
import { mkdir, readFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { before, describe, test } from "node:test";
import { join, OWNER_PASSWORD, startDevServer, voiceRoomFixture } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const ARTIFACTS = path.resolve(here, "../../../build/artifacts");

const fixture = voiceRoomFixture();
const { person } = fixture;

before(async () => {
  await mkdir(ARTIFACTS, { recursive: true });
});

function participantNames(page) {
  return page.locator(".participant-name").allInnerTexts();
}

async function waitForNames(page, names) {
  await page.waitForFunction(
    (expected) => JSON.stringify([...document.querySelectorAll(".participant-name")].map((e) => e.textContent)) === expected,
    JSON.stringify(names),
  );
}

async function screenshot(page, name) {
  for (const theme of ["green", "white"]) {
    await page.evaluate((id) => document.documentElement.setAttribute("data-theme", id), theme);
    await page.screenshot({ path: path.join(ARTIFACTS, `${name}-${theme}.png`) });
  }
  await page.evaluate(() => document.documentElement.setAttribute("data-theme", "green"));
}

async function sendChat(page, text) {
  await page.getByRole("textbox", { name: "Сообщение" }).fill(text);
  await page.getByRole("button", { name: "Отправить" }).click();
}

function noticeOf(page) {
  return page.locator(".notice-region").innerText();
}

/**
 * The control bar's box and the boxes of what it shows: the status lines by
 * the extent of their text (clipped where the element clips), the buttons by
 * their own boxes. Hidden parts are left out.
 */
function controlBarParts(page) {
  return page.evaluate(() => {
    const box = (rect) => ({ left: rect.left, top: rect.top, right: rect.right, bottom: rect.bottom });
    const bar = document.querySelector(".control-bar");
    const items = [];
    for (const element of bar.querySelectorAll(".control-status strong, .control-room, .control-button")) {
      if (element.getClientRects().length === 0) continue;
      let rect = box(element.getBoundingClientRect());
      if (!element.classList.contains("control-button")) {
        const range = document.createRange();
        range.selectNodeContents(element);
        const text = box(range.getBoundingClientRect());
        const clips = getComputedStyle(element).overflowX !== "visible";
        rect = clips
          ? { left: Math.max(text.left, rect.left), top: Math.max(text.top, rect.top), right: Math.min(text.right, rect.right), bottom: Math.min(text.bottom, rect.bottom) }
          : text;
      }
      items.push({ name: element.textContent.replace(/\s+/g, " ").trim(), ...rect });
    }
    return { bar: box(bar.getBoundingClientRect()), items, viewport: window.innerHeight };
  });
}

const EPSILON = 0.5;
const inside = (item, outer) =>
  item.left >= outer.left - EPSILON && item.right <= outer.right + EPSILON && item.top >= outer.top - EPSILON && item.bottom <= outer.bottom + EPSILON;
const overlaps = (a, b) =>
  Math.min(a.right, b.right) - Math.max(a.left, b.left) > EPSILON && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > EPSILON;

describe("rooms", () => {
  test("three people join, see each other, chat both ways, change state and leave", { timeout: 90_000 }, async () => {
    const alex = await person("Алекс");
    const borya = await person("Боря");
    await screenshot(alex.page, "welcome-stage");
    assert.equal(await alex.page.getByRole("button", { name: "Войти в «Общий»" }).isEnabled(), true);

    await join(alex.page);
    assert.equal(await alex.page.getByText("Ты здесь пока один").count(), 1);
    await join(borya.page);
    await waitForNames(alex.page, ["Алекс (ты)", "Боря"]);
    await waitForNames(borya.page, ["Боря (ты)", "Алекс"]);
    await alex.page.waitForFunction(() => document.querySelector(".notice-region").textContent === "Боря вошёл в канал");
    // The sidebar counts the people in the room; selection is locked while joined.
    await alex.page.locator(".room-item-count", { hasText: "2" }).waitFor();
    assert.equal(await alex.page.locator(".room-item").first().isDisabled(), true);

    // Chat both ways, as plain text.
    await sendChat(alex.page, "Привет, <b>Боря</b>");
    await borya.page.locator(".chat-text", { hasText: "Привет, <b>Боря</b>" }).waitFor();
    assert.equal(await borya.page.locator(".chat-text b").count(), 0);
    await sendChat(borya.page, "Привет!");
    await alex.page.locator(".chat-text", { hasText: "Привет!" }).waitFor();
    assert.deepEqual(await alex.page.locator(".chat-author").allInnerTexts(), ["Алекс", "Боря"]);

    // Muting shows on the other side; deafening is local.
    await borya.page.getByRole("button", { name: "Микрофон" }).click();
    await alex.page.locator('.participant-card:has-text("Боря") .participant-muted').waitFor();
    await borya.page.getByRole("button", { name: "Включить" }).click();
    await alex.page.locator('.participant-card:has-text("Боря") .participant-muted').waitFor({ state: "detached" });
    await borya.page.getByRole("button", { name: "Наушники" }).click();
    assert.equal(await borya.page.getByRole("button", { name: "Без звука" }).count(), 1);
    // The screen button is ready to start a share.
    assert.equal(await alex.page.getByRole("button", { name: "Экран", exact: true }).getAttribute("title"), "Демонстрировать экран");
    assert.equal(await alex.page.getByRole("button", { name: "Экран", exact: true }).isEnabled(), true);

    const vera = await person("Вера");
    await join(vera.page);
    await waitForNames(alex.page, ["Алекс (ты)", "Боря", "Вера"]);
    await sendChat(vera.page, "Всем привет");
    await alex.page.locator(".chat-text", { hasText: "Всем привет" }).waitFor();
    await screenshot(alex.page, "room-stage");

    await borya.page.getByRole("button", { name: "Выйти" }).click();
    await borya.page.locator(".welcome-stage").waitFor();
    await waitForNames(alex.page, ["Алекс (ты)", "Вера"]);
    await alex.page.waitForFunction(() => document.querySelector(".notice-region").textContent === "Боря покинул канал");
    assert.equal(await noticeOf(borya.page), "Ты покинул канал");
    for (const { client } of [alex, borya, vera]) assert.deepEqual(client.problems, []);
    for (const { page } of [alex, vera]) await page.getByRole("button", { name: "Выйти" }).click();
  });

  test("the owner unlocks, manages channels, kicks and bans for a time", { timeout: 90_000 }, async () => {
    const owner = await person("Хозяин");
    const guest = await person("Гость");
    const { page } = owner;
    await page.getByRole("button", { name: "Управление каналами" }).first().click();
    const dialog = page.getByRole("dialog", { name: "Управление каналами" });
    await dialog.waitFor();

    await page.locator("#admin-password").fill("wrong password");
    await page.getByRole("button", { name: "Войти как администратор" }).click();
    await dialog.getByText("Неверный пароль владельца.").waitFor();
    assert.equal(await page.locator("#admin-password").inputValue(), "wrong password");
    await page.locator("#admin-password").fill(OWNER_PASSWORD);
    await page.getByRole("button", { name: "Войти как администратор" }).click();
    await page.locator("#new-room-name").waitFor();

    await page.locator("#new-room-name").fill("Музыка");
    await page.locator("#new-room-topic").fill("Слушаем вместе");
    await page.getByRole("button", { name: "Создать канал" }).click();
    await page.getByRole("button", { name: "Удалить канал Музыка" }).waitFor();
    // The form empties once the acknowledgement is handled.
    await page.waitForFunction(() => document.querySelector("#new-room-name")?.value === "");
    // The guest sees the new channel and joins it.
    await guest.page.getByRole("button", { name: "Музыка" }).click();
    await join(guest.page, "Музыка");
    const remove = page.getByRole("button", { name: "Удалить канал Музыка" });
    await page.waitForFunction(() =>
      document.querySelector('[aria-label="Удалить канал Музыка"]')?.disabled === true,
    );
    assert.equal(await remove.getAttribute("title"), "Участники должны выйти из канала");
    await screenshot(page, "channel-manager");

    // Kick: the guest is out and may come back.
    await page.getByRole("button", { name: "Управлять участником Гость" }).click();
    await page.getByRole("combobox", { name: "Срок запрета входа" }).selectOption("kick");
    await page.getByRole("button", { name: "Отключить от звонка" }).click();
    await dialog.getByText("Участник отключён от звонка.").waitFor();
    await guest.page.getByText("Администратор отключил тебя от звонка. Можно войти снова.").waitFor();
    assert.equal(await guest.page.locator(".room-stage").count(), 0);

    // A timed ban names its end.
    await join(guest.page, "Музыка");
    await page.getByRole("button", { name: "Управлять участником Гость" }).click();
    await page.getByRole("combobox", { name: "Срок запрета входа" }).selectOption("custom");
    assert.equal(await page.locator("#ban-minutes").inputValue(), "30");
    await page.getByRole("textbox", { name: "Причина ограничения" }).fill("шумит");
    await page.getByRole("button", { name: "Отключить и запретить вход" }).click();
    await dialog.getByText("Участник отключён. Вход временно запрещён.").waitFor();
    const removed = guest.page.getByRole("alert").filter({ hasText: "Администратор отключил тебя от звонка." });
    await removed.waitFor();
    assert.match(
      await removed.innerText(),
      /^Администратор отключил тебя от звонка\. Вход запрещён до \d{2}\.\d{2}\.\d{4}, \d{2}:\d{2}:\d{2}\. Причина: шумит$/,
    );
    await guest.page.getByRole("button", { name: "Войти в «Музыка»" }).click();
    await guest.page.getByText(/^Администратор запретил тебе вход до/).waitFor();
    await dialog.getByText("устройство", { exact: false }).first().waitFor();

    // The empty channel can go now.
    await page.waitForFunction(() => document.querySelector('[aria-label="Удалить канал Музыка"]')?.disabled === false);
    await remove.click();
    await remove.waitFor({ state: "detached" });
    assert.equal(await guest.page.getByRole("button", { name: "Музыка" }).count(), 0);
    for (const { client } of [owner, guest]) assert.deepEqual(client.problems, []);
  });

  test("feedback retried after a failure carries the same submission id", { timeout: 60_000 }, async () => {
    const { page } = await person("Автор");
    const bodies = [];
    let failNext = true;
    await page.route("**/api/feedback", async (route) => {
      bodies.push(JSON.parse(route.request().postData()));
      if (failNext) {
        failNext = false;
        await route.abort("connectionrefused");
      } else {
        await route.continue();
      }
    });
    await page.getByRole("button", { name: "Предложить идею" }).click();
    await page.locator("#feedback-text").fill("Горячая клавиша для микрофона");
    await page.getByRole("button", { name: "Отправить идею" }).click();
    await page.getByText("Нет ответа от сервера. Текст сохранён в форме — попробуйте ещё раз.").waitFor();
    assert.equal(await page.locator("#feedback-text").inputValue(), "Горячая клавиша для микрофона");
    await page.getByRole("button", { name: "Отправить идею" }).click();
    await page.getByText("Идея отправлена. Спасибо!").waitFor();

    assert.equal(bodies.length, 2);
    assert.equal(bodies[0].submissionId, bodies[1].submissionId);
    assert.deepEqual(Object.keys(bodies[1]).sort(), ["submissionId", "text"]);
    const stored = (await readFile(path.join(fixture.profile, "feedback.jsonl"), "utf8")).trim().split("\n");
    assert.equal(stored.length, 1);
    assert.match(stored[0], new RegExp(bodies[0].submissionId));
  });

  test("the chat follows new lines at its end and stays put while scrolled up", { timeout: 90_000 }, async () => {
    const reader = await person("Читатель", { viewport: { width: 1180, height: 480 } });
    const writer = await person("Писатель");
    await join(reader.page);
    await join(writer.page);
    const list = reader.page.locator(".chat-list");
    const position = () => list.evaluate((element) => ({ top: element.scrollTop, end: element.scrollHeight - element.clientHeight }));
    const nextFrames = () => reader.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    async function say(text) {
      await sendChat(writer.page, text);
      await reader.page.locator(".chat-message").last().filter({ hasText: text }).waitFor();
      await nextFrames();
    }

    // The server lets one person send ten lines at once: eight overflow the list, two more follow.
    for (let index = 1; index <= 8; index += 1) await say(`Строка ${index}`);
    let { top, end } = await position();
    assert.ok(end > 100, `the list overflows (${end})`);
    assert.ok(Math.abs(top - end) <= 1, `pinned to the newest line (${top} of ${end})`);

    // Scrolled up more than 40 px: a new line does not move the list.
    await list.evaluate((element) => (element.scrollTop = 0));
    await nextFrames();
    await say("Пока я читаю выше");
    assert.equal((await position()).top, 0);

    // Back at the end: the next line is followed again.
    await list.evaluate((element) => (element.scrollTop = element.scrollHeight));
    await nextFrames();
    await say("Снова внизу");
    ({ top, end } = await position());
    assert.ok(Math.abs(top - end) <= 1, `pinned again (${top} of ${end})`);
    for (const { client } of [reader, writer]) assert.deepEqual(client.problems, []);
    for (const { page } of [reader, writer]) await page.getByRole("button", { name: "Выйти" }).click();
  });

  test("a narrow window starts with the chat hidden; the chat button shows it over the stage", { timeout: 60_000 }, async () => {
    const { page } = await person("Узкий", { viewport: { width: 600, height: 800 } });
    await join(page);
    assert.equal(await page.locator(".chat-panel").count(), 0);
    await page.getByRole("button", { name: "Чат" }).click();
    const panel = page.locator(".chat-panel");
    await panel.waitFor();
    assert.equal(await panel.evaluate((element) => getComputedStyle(element).position), "absolute");
    assert.equal(await page.locator(".sidebar-header").isVisible(), false);
    await page.getByRole("button", { name: "Выйти" }).click();
  });

  test("nothing in the control bar overlaps at 760, 1180 and 1600 px, in a browser tab and in the desktop window", { timeout: 60_000 }, async () => {
    const { page } = await person("Широкий", { viewport: { width: 1180, height: 760 } });
    await join(page);
    for (const desktop of [false, true]) {
      await page.evaluate((on) => document.documentElement.classList.toggle("qm-desktop", on), desktop);
      for (const width of [760, 1180, 1600]) {
        await page.setViewportSize({ width, height: 760 });
        const parts = await controlBarParts(page);
        const where = `${width} px${desktop ? ", desktop" : ""}`;
        assert.deepEqual(
          parts.items.map((item) => item.name),
          ["Голос подключён", "Общий · 1 участник", "Микрофон", "Камера", "Экран", "Наушники", "Чат", "Выйти"],
          where,
        );
        for (const item of parts.items) {
          assert.ok(inside(item, parts.bar), `${where}: «${item.name}» leaves the control bar ${JSON.stringify(item)}`);
        }
        for (const [index, first] of parts.items.entries()) {
          for (const second of parts.items.slice(index + 1)) {
            assert.ok(!overlaps(first, second), `${where}: «${first.name}» overlaps «${second.name}»`);
          }
        }
        assert.ok(parts.bar.bottom <= parts.viewport + 0.5, `${where}: the control bar ends below the window`);
      }
    }
    await page.getByRole("button", { name: "Выйти" }).click();
  });

  // Runs last: it restarts the server. The restarted server makes a new
  // certificate, so this context trusts loopback certificates in general.
  test("a server restart in a room gives the lost notice, one reconnected notice and no stay", { timeout: 90_000 }, async () => {
    const { client, page } = await person("Стойкий", { ignoreHTTPSErrors: true });
    await join(page);
    await page.evaluate(() => {
      window.__notices = [];
      new MutationObserver(() => {
        const text = document.querySelector(".notice-region").textContent;
        if (text) window.__notices.push(text);
      }).observe(document.querySelector(".notice-region"), { childList: true, subtree: true, characterData: true });
    });
    await fixture.voice.close();
    await page.getByText("Связь с сервером потеряна. Переподключись и зайди в комнату снова.").waitFor();
    assert.equal(await page.locator(".room-stage").count(), 0);
    fixture.voice = await startDevServer({ profile: fixture.profile, port: fixture.voice.port });
    await page.getByText(/^Сервер доступен/).waitFor({ timeout: 30_000 });
    // The reconnection has been announced; a second announcement would belong to the same connect.
    await page.waitForFunction(() => window.__notices.includes("Связь с сервером восстановлена. Войди в канал снова."));
    const notices = await page.evaluate(() => window.__notices);
    assert.deepEqual(
      notices.filter((text) => text.startsWith("Связь")),
      ["Связь с сервером потеряна.", "Связь с сервером восстановлена. Войди в канал снова."],
    );
    assert.equal(await page.locator(".welcome-stage").count(), 1);
    // Chromium's own notes on the socket while the server is away: refused
    // reconnections, and a message sent while the socket was already closing.
    const problems = client.problems.filter(
      (line) => !/ERR_CONNECTION_REFUSED|WebSocket connection|WebSocket is already in CLOSING or CLOSED state/.test(line));
    assert.deepEqual(problems, []);
  });
});
