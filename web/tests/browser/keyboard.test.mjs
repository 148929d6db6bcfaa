// The client without a mouse, as the desktop program shows it: the main journey
// with the keyboard alone, dialogs that hold and give back the focus, what the
// live regions tell, and the interface at 200 % zoom in the narrowest window.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { DESKTOP_ARGS, SMALL_CAMERA, voiceRoomFixture } from "./harness.mjs";

const fixture = voiceRoomFixture({
  browserArgs: DESKTOP_ARGS,
  rooms: [
    { id: "general", name: "Общий", topic: "Канал для всех" },
    { id: "music", name: "Музыка", topic: "Слушаем вместе" },
  ],
});
const { person } = fixture;

/** What the focused element is: its name (label, or text that is not hidden from readers) and whether a ring shows. */
function focused() {
  const element = document.activeElement;
  if (!element || element === document.body) return { name: "", tag: "", ring: false };
  const spoken = (node) =>
    node.nodeType === Node.TEXT_NODE
      ? node.textContent
      : node.nodeType === Node.ELEMENT_NODE && node.getAttribute("aria-hidden") !== "true"
        ? [...node.childNodes].map(spoken).join("")
        : "";
  const label = element.getAttribute("aria-label") ?? (element.labels?.[0] ? spoken(element.labels[0]) : spoken(element));
  const style = getComputedStyle(element);
  const outline = style.outlineStyle !== "none" && parseFloat(style.outlineWidth) >= 2;
  const shadow = style.boxShadow !== "none";
  return {
    name: label.replace(/\s+/g, " ").trim(),
    tag: element.tagName.toLowerCase(),
    ring: element.matches(":focus-visible") && (outline || shadow),
    inDialog: element.closest("dialog[open]") !== null,
  };
}

/**
 * Presses Tab (or Shift+Tab) until the focus is on a control named `name`
 * (exactly, or matching a RegExp); every stop on the way must show a focus ring.
 * Returns the names passed.
 */
async function tabTo(page, name, { back = false, max = 60 } = {}) {
  const passed = [];
  for (let step = 0; step < max; step += 1) {
    await page.keyboard.press(back ? "Shift+Tab" : "Tab");
    const now = await page.evaluate(focused);
    if (now.name === "" && now.tag === "") continue;
    passed.push(now.name);
    assert.ok(now.ring, `«${now.name}» (${now.tag}) shows a focus ring`);
    if (typeof name === "string" ? now.name === name : name.test(now.name)) return passed;
  }
  assert.fail(`no control named ${name} within ${max} steps: ${passed.join(" → ")}`);
}


/**
 * Every control a user can reach that is not where it can be used: cut off by
 * the window or by a box that clips it, or covered by something else. Each
 * control is scrolled into view first, as the browser does when it gets the
 * focus; `within` limits the check to the controls inside those selectors.
 * Returns how many controls were checked and what is wrong with them.
 */
function unusableControls(within) {
  const CONTROLS = 'button, input, select, textarea, summary, a[href], [tabindex]:not([tabindex="-1"])';
  const problems = [];
  let checked = 0;
  for (const control of document.querySelectorAll(within.map((scope) => `${scope} :is(${CONTROLS})`).join(", "))) {
    const first = control.getBoundingClientRect();
    // Hidden, or visually hidden on purpose.
    if (first.width * first.height < 4 || getComputedStyle(control).visibility === "hidden") continue;
    checked += 1;
    control.scrollIntoView({ block: "nearest", inline: "nearest" });
    const box = control.getBoundingClientRect();
    const name = (control.getAttribute("aria-label") ?? control.textContent ?? control.id).replace(/\s+/g, " ").trim() || control.outerHTML.slice(0, 60);
    const clip = { left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight };
    // Boxes that clip it, up to the first that lies above the page (an open modal
    // dialog, or a fixed box), which nothing outside clips.
    for (let box = control; box; box = box.parentElement) {
      const style = getComputedStyle(box);
      if (box !== control && (style.overflowX !== "visible" || style.overflowY !== "visible")) {
        const outer = box.getBoundingClientRect();
        clip.left = Math.max(clip.left, outer.left);
        clip.top = Math.max(clip.top, outer.top);
        clip.right = Math.min(clip.right, outer.right);
        clip.bottom = Math.min(clip.bottom, outer.bottom);
      }
      if (style.position === "fixed" || box.matches("dialog[open]")) break;
    }
    const slack = 1;
    if (box.left < clip.left - slack || box.right > clip.right + slack || box.top < clip.top - slack || box.bottom > clip.bottom + slack) {
      problems.push(`«${name}» is cut off: ${JSON.stringify([box.left, box.top, box.right, box.bottom].map(Math.round))} in ${JSON.stringify(Object.values(clip).map(Math.round))}`);
      continue;
    }
    // The centre and the corners, a little inside, belong to the control.
    const inset = Math.min(3, box.width / 4, box.height / 4);
    const points = [
      [(box.left + box.right) / 2, (box.top + box.bottom) / 2],
      [box.left + inset, box.top + inset],
      [box.right - inset, box.top + inset],
      [box.left + inset, box.bottom - inset],
      [box.right - inset, box.bottom - inset],
    ];
    for (const [x, y] of points) {
      const hit = document.elementFromPoint(x, y);
      const label = control.labels?.[0];
      if (hit && (control.contains(hit) || hit.contains(control) || label?.contains(hit))) continue;
      problems.push(`«${name}» is covered at ${Math.round(x)},${Math.round(y)} by ${hit ? hit.outerHTML.slice(0, 80) : "nothing"}`);
      break;
    }
  }
  return { checked, problems };
}

/** Asserts that at least `least` controls were checked and all of them are usable. */
async function assertUsable(page, within, least, where) {
  const { checked, problems } = await page.evaluate(unusableControls, within);
  assert.deepEqual(problems, [], where);
  assert.ok(checked >= least, `${where}: ${checked} controls checked`);
}

const isBefore = (list, first, second) => list.indexOf(first) !== -1 && list.indexOf(first) < list.indexOf(second);

describe("keyboard and screen reader", () => {
  test("the main journey with the keyboard alone", { timeout: 180_000 }, async () => {
    const borya = await person("Боря");
    await borya.page.getByRole("button", { name: "Музыка" }).click();
    await borya.page.getByRole("button", { name: "Войти в «Музыка»" }).click();
    await borya.page.locator(".room-stage").waitFor();

    const alex = await person(null, { desktop: true, stored: SMALL_CAMERA, viewport: { width: 1180, height: 760 } });
    const { page } = alex;

    // Choose a room: into the room list, then down to the second room.
    const toRooms = await tabTo(page, /^Общий/);
    assert.ok(isBefore(toRooms, "Темы оформления", toRooms.at(-1)), `the rail comes before the rooms: ${toRooms.join(" → ")}`);
    await page.keyboard.press("ArrowDown");
    assert.match((await page.evaluate(focused)).name, /^Музыка.*, 1 участник$/);
    await page.keyboard.press("Enter");
    await page.getByRole("button", { name: "Войти в «Музыка»" }).waitFor();

    // The name, then join with Enter.
    await tabTo(page, "Как тебя называть?");
    await page.keyboard.type("Алекс");
    await page.keyboard.press("Enter");
    await page.locator(".room-stage").waitFor();
    await page.waitForFunction(() => document.activeElement?.classList.contains("room-heading"));
    await page.locator(".participant-name", { hasText: "Боря" }).waitFor();

    // Mute and unmute.
    const toMicrophone = await tabTo(page, "Микрофон");
    assert.ok(isBefore(toMicrophone, "Сообщение", "Микрофон"), `the chat comes before the control bar: ${toMicrophone.join(" → ")}`);
    await page.keyboard.press("Space");
    await page.waitForFunction(() => document.activeElement?.textContent === "Включить");
    await borya.page.locator('.participant-card:has-text("Алекс") .participant-muted').waitFor();
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.activeElement?.textContent === "Микрофон");

    // The camera on: the buttons follow in the bar's order.
    const toCamera = await tabTo(page, "Камера");
    assert.deepEqual(toCamera, ["Рация и горячие клавиши", "Камера"]);
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.activeElement?.getAttribute("aria-pressed") === "true");
    await borya.page.locator('video[aria-label="Камера Алекс"]').waitFor({ timeout: 45_000 });

    // Someone else's chat line while the focus is on the control bar is told politely.
    const told = page.locator("[data-chat-announcements]");
    assert.equal(await told.getAttribute("aria-live"), "polite");
    await borya.page.getByRole("textbox", { name: "Сообщение" }).fill("Камеру вижу");
    await borya.page.keyboard.press("Enter");
    await page.waitForFunction(() => document.querySelector("[data-chat-announcements]").textContent === "Сообщение в чате от Боря: Камеру вижу");

    // A chat line, typed and sent with Enter.
    await tabTo(page, "Сообщение", { back: true });
    await page.keyboard.type("Привет с клавиатуры");
    await page.keyboard.press("Enter");
    await borya.page.locator(".chat-text", { hasText: "Привет с клавиатуры" }).waitFor();
    // A line that arrives in the focused chat is read there, not told again.
    await borya.page.getByRole("textbox", { name: "Сообщение" }).fill("Вижу и это");
    await borya.page.keyboard.press("Enter");
    await page.locator(".chat-text", { hasText: "Вижу и это" }).waitFor();

    // A dialog: the focus goes in, stays in, moves with the arrows, closes on Esc and comes back.
    await tabTo(page, "Темы оформления", { back: true });
    // Out of the chat, the next lines are told, the line read in the chat is not, and two
    // lines within the gap between announcements become one.
    await page.evaluate(() => {
      window.__told = [];
      const region = document.querySelector("[data-chat-announcements]");
      new MutationObserver(() => window.__told.push(region.textContent)).observe(region, { childList: true, subtree: true, characterData: true });
    });
    for (const text of ["Третье", "Четвёртое"]) {
      await borya.page.getByRole("textbox", { name: "Сообщение" }).fill(text);
      await borya.page.keyboard.press("Enter");
    }
    await page.waitForFunction(() => window.__told.at(-1)?.endsWith("Боря: Четвёртое"));
    // One announcement may reach the observer in more than one call.
    const heard = (await page.evaluate(() => window.__told)).filter((text, index, all) => text !== "" && text !== all[index - 1]);
    assert.ok(
      [
        ["Сообщение в чате от Боря: Третье", "Сообщение в чате от Боря: Четвёртое"],
        ["В чате 2 новых сообщения. Последнее от Боря: Четвёртое"],
      ].some((expected) => JSON.stringify(expected) === JSON.stringify(heard)),
      JSON.stringify(heard),
    );
    await page.keyboard.press("Enter");
    await page.getByRole("dialog", { name: "Темы оформления" }).waitFor();
    assert.deepEqual(await page.evaluate(() => [document.activeElement?.value, document.activeElement?.closest("dialog[open]") !== null]), ["green", true]);
    await page.keyboard.press("ArrowDown");
    await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "white");
    for (let step = 0; step < 8; step += 1) {
      await page.keyboard.press("Tab");
      assert.equal((await page.evaluate(focused)).inDialog, true, `Tab ${step + 1} stays in the dialog`);
    }
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !document.querySelector("dialog[open]"));
    assert.equal((await page.evaluate(focused)).name, "Темы оформления");

    // Leave: the welcome stage takes the focus.
    await tabTo(page, "Выйти", { back: true, max: 80 });
    await page.keyboard.press("Enter");
    await page.locator(".welcome-stage").waitFor();
    await page.waitForFunction(() => document.activeElement?.classList.contains("welcome-heading"));
    await borya.page.locator(".participant-name", { hasText: "Алекс" }).waitFor({ state: "detached" });
    for (const { client } of [alex, borya]) assert.deepEqual(client.problems, []);
    await borya.page.getByRole("button", { name: "Выйти" }).click();
  });

  // The narrowest window the program allows (760 px) at 200 %: 380 CSS pixels, as tall as wide.
  test("at 200 % zoom in the narrowest window every control can be seen and pressed", { timeout: 120_000 }, async () => {
    const { page } = await person("Узкий", { desktop: true, viewport: { width: 380, height: 380 }, deviceScaleFactor: 2 });
    const everywhere = ["body"];
    await assertUsable(page, everywhere, 10, "welcome");
    await page.getByRole("button", { name: "Войти в «Общий»" }).click();
    await page.locator(".room-stage").waitFor();
    await page.getByRole("button", { name: "Выйти" }).waitFor();
    for (const summary of ["Настройки веб-камеры", "Качество демонстрации экрана", "Обработка микрофона"]) {
      await page.locator("summary", { hasText: summary }).click();
    }
    await assertUsable(page, everywhere, 25, "room");
    // The chat lies over the stage by design at this width: its own controls and the bar's must work.
    await page.getByRole("button", { name: "Чат" }).click();
    await page.locator(".chat-panel").waitFor();
    await assertUsable(page, [".chat-panel", ".control-bar", "#quillmoor-desktop-controls"], 9, "chat");
    await page.getByRole("button", { name: "Темы оформления" }).click();
    await page.getByRole("dialog", { name: "Темы оформления" }).waitFor();
    await assertUsable(page, ["dialog[open]"], 4, "themes dialog");
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "Выйти" }).click();
  });
});
