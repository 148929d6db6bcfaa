// The accessibility audit: axe-core on every screen and dialog of the client as
// the desktop program shows it (local origin, update overlay), the settings page
// and the boot screens, with the colour-contrast rule again in all ten themes.
// No violation of impact "serious" or "critical" may remain; the counts of every
// screen, lower impacts included, go to build/artifacts/a11y-audit.txt.
import assert from "node:assert/strict";
import { mkdir, writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { AxeBuilder } from "@axe-core/playwright";
import { BUNDLE_PATTERN, DESKTOP_ARGS, join, LOCAL_ORIGIN, OWNER_PASSWORD, SMALL_CAMERA, voiceRoomFixture, waitForFailure } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const ARTIFACTS = path.resolve(here, "../../../build/artifacts");

const THEMES = ["green", "white", "black", "pink", "red", "blue", "purple", "teal", "orange", "graphite"];
const IMPACTS = ["critical", "serious", "moderate", "minor"];
const BLOCKING = new Set(["critical", "serious"]);

const fixture = voiceRoomFixture({ browserArgs: DESKTOP_ARGS });
// A camera and a share that leave the machine's cores to the audit.
const SMALL_SHARE = { ...SMALL_CAMERA, "qm-screen-resolution": "1280", "qm-screen-fps": "15", "qm-screen-bitrate": "500" };
const { person } = fixture;

/** Every audited screen: its name, counts per impact and the violated rules. */
const report = [];

async function runAxe(page, { include, rules } = {}) {
  // Legacy mode runs in the page itself: the audit opens no helper pages (the client has no frames).
  let builder = new AxeBuilder({ page }).setLegacyMode(true);
  if (include) builder = builder.include(include);
  if (rules) builder = builder.withRules(rules);
  return (await builder.analyze()).violations;
}

function record(screen, violations) {
  const counts = Object.fromEntries(IMPACTS.map((impact) => [impact, 0]));
  for (const violation of violations) counts[violation.impact ?? "minor"] += violation.nodes.length;
  const entry = {
    screen,
    counts,
    rules: violations.map((violation) => ({
      id: violation.id,
      impact: violation.impact,
      nodes: violation.nodes.map((node) => `${node.target.join(" ")}: ${node.failureSummary?.split("\n").slice(1, 2).join("").trim()}`),
    })),
  };
  report.push(entry);
  return entry;
}

/** Every rule on the page as it is now. */
async function audit(page, screen, options) {
  const started = Date.now();
  const entry = record(screen, await runAxe(page, options));
  entry.ms = Date.now() - started;
  return entry;
}

/** The colour-contrast rule in every theme (the page's own theme comes back afterwards). */
async function auditThemes(page, screen, options = {}) {
  const own = await page.evaluate(() => document.documentElement.getAttribute("data-theme"));
  for (const theme of THEMES) {
    const started = Date.now();
    await page.evaluate((id) => document.documentElement.setAttribute("data-theme", id), theme);
    record(`${screen} · ${theme}`, await runAxe(page, { ...options, rules: ["color-contrast"] })).ms = Date.now() - started;
  }
  await page.evaluate((id) => (id ? document.documentElement.setAttribute("data-theme", id) : document.documentElement.removeAttribute("data-theme")), own);
}

/** Fails with every serious or critical finding of the screens whose names start with one of `prefixes`. */
function assertClean(prefixes) {
  const blocking = report
    .filter((entry) => prefixes.some((prefix) => entry.screen.startsWith(prefix)))
    .flatMap((entry) => entry.rules.filter((rule) => BLOCKING.has(rule.impact)).map((rule) => `${entry.screen}: ${rule.id} (${rule.impact}) ${rule.nodes.join("; ")}`));
  assert.deepEqual(blocking, []);
}

before(async () => {
  await mkdir(ARTIFACTS, { recursive: true });
});

after(async () => {
  const lines = report.map(({ screen, counts, rules, ms }) => {
    const figures = `${IMPACTS.map((impact) => `${impact} ${counts[impact]}`).join(", ")} (${ms} ms)`;
    const detail = rules.map((rule) => `\n    ${rule.impact} ${rule.id}: ${rule.nodes.join("; ")}`).join("");
    return `${screen}: ${figures}${detail}`;
  });
  const text = `${lines.join("\n")}\n`;
  await writeFile(path.join(ARTIFACTS, "a11y-audit.txt"), text);
  console.log(text);
});

async function openSection(page, summary) {
  const details = page.locator("details.stage-section", { has: page.locator("summary", { hasText: summary }) });
  if (!(await details.evaluate((element) => element.open))) await details.locator("summary").click();
}

async function sendChat(page, text) {
  await page.getByRole("textbox", { name: "Сообщение" }).fill(text);
  await page.getByRole("button", { name: "Отправить" }).click();
}

/** Pushes an update status record to the overlay, as the program's event loop does. */
function pushUpdate(page, record, show = true) {
  return page.evaluate(([next, open]) => window.__quillmoorNativeUpdate(next, open), [record, show]);
}

const NOTES = "- Быстрее запуск\n- Исправлено эхо";
const UPDATE_PHASES = [
  ["idle", { phase: "idle" }],
  ["checking", { phase: "checking", message: "Связываемся с сервером обновлений…" }],
  ["current", { phase: "current", message: "У тебя Quillmoor 0.2.12. Новых обновлений пока нет." }],
  ["available", { phase: "available", version: "0.3.0", notes: NOTES, message: "Новая версия готова к установке.", total: 48_213_000 }],
  ["downloading", { phase: "downloading", version: "0.3.0", notes: NOTES, message: "Скачано 12 из 48 МБ", downloaded: 12_000_000, total: 48_213_000 }],
  ["installing", { phase: "installing", version: "0.3.0", notes: NOTES, message: "Файл проверен. Подготавливаем перезапуск…", downloaded: 48_213_000, total: 48_213_000 }],
  ["error", { phase: "error", version: "0.3.0", notes: NOTES, message: "Не удалось проверить подпись обновления." }],
];

describe("accessibility audit", () => {
  test("the room, its sections and every dialog, with people, cameras, a share and chat", { timeout: 600_000 }, async () => {
    const alex = await person("Алекс", { desktop: true, stored: SMALL_SHARE, viewport: { width: 1180, height: 760 } });
    const borya = await person("Боря", { stored: SMALL_CAMERA });
    const vera = await person("Вера");
    const { page } = alex;

    await audit(page, "welcome");
    await auditThemes(page, "welcome");

    await join(page);
    await join(borya.page);
    await join(vera.page);
    await page.locator(".participant-name", { hasText: "Вера" }).waitFor();
    // The participant volume, moved with the keyboard.
    const volume = page.getByRole("slider", { name: "Громкость Боря" });
    await volume.focus();
    await page.keyboard.press("ArrowLeft");
    await audit(page, "participant volume", { include: ".participant-card:has(input[aria-label='Громкость Боря'])" });

    // Боря's camera on, Вера's off; Алекс shares the screen.
    await borya.page.getByRole("button", { name: "Камера", exact: true }).click();
    await page.locator('video[aria-label="Камера Боря"]').waitFor({ timeout: 45_000 });
    await page.getByRole("button", { name: "Экран", exact: true }).click();
    await page.getByRole("button", { name: "Стоп экран" }).waitFor();
    await borya.page.getByText("Демонстрирует экран").waitFor();
    await sendChat(page, "Всем привет");
    await sendChat(borya.page, "Привет! Слышно хорошо");
    await page.locator(".chat-text", { hasText: "Слышно хорошо" }).waitFor();

    await audit(page, "room: people, cameras, a share, chat");
    await audit(borya.page, "room: watching a share");

    // The rest needs the people, not their pictures: the share and the camera stop, which
    // leaves the machine's cores to the audit.
    await page.getByRole("button", { name: "Стоп экран" }).click();
    await borya.page.getByRole("button", { name: "Камера выкл." }).click();
    await page.locator('video[aria-label="Камера Боря"]').waitFor({ state: "detached" });

    // The whole room with its settings open, in every theme.
    for (const summary of ["Настройки веб-камеры", "Качество демонстрации экрана", "Обработка микрофона"]) await openSection(page, summary);
    await audit(page, "room stage: settings sections");
    await auditThemes(page, "room with its settings sections and chat");

    await page.getByRole("button", { name: "Рация и горячие клавиши" }).click();
    await page.locator("#microphone-keys-panel").waitFor();
    await audit(page, "microphone mode and keys");
    await page.keyboard.press("Escape");

    await page.getByRole("button", { name: "Проверить камеру" }).click();
    await page.getByRole("dialog", { name: "Проверка веб-камеры" }).waitFor();
    await page.locator('video[aria-label="Предпросмотр веб-камеры"]').waitFor();
    await audit(page, "camera check");
    await page.getByRole("button", { name: "Закрыть проверку" }).click();

    await page.getByRole("button", { name: "Темы оформления" }).click();
    await page.getByRole("dialog", { name: "Темы оформления" }).waitFor();
    await audit(page, "themes dialog");
    await auditThemes(page, "themes dialog", { include: "dialog[open]" });
    await page.keyboard.press("Escape");

    await page.getByRole("button", { name: "Звуковые оповещения" }).click();
    await page.getByRole("dialog", { name: "Звуковые оповещения" }).waitFor();
    await audit(page, "sounds dialog");
    await auditThemes(page, "sounds dialog", { include: "dialog[open]" });
    await page.keyboard.press("Escape");

    await page.getByRole("button", { name: "Предложить идею" }).click();
    await page.getByRole("dialog", { name: "Предложить идею" }).waitFor();
    await page.locator("#feedback-text").fill("Горячая клавиша для чата");
    await audit(page, "feedback form");
    await auditThemes(page, "feedback form", { include: "dialog[open]" });
    await page.getByRole("button", { name: "Отправить идею" }).click();
    await page.getByText("Идея отправлена. Спасибо!").waitFor();
    await audit(page, "feedback form: sent");
    await page.keyboard.press("Escape");

    await page.getByRole("button", { name: "Управление каналами" }).first().click();
    const manager = page.getByRole("dialog", { name: "Управление каналами" });
    await manager.waitFor();
    await page.locator("#admin-password").fill("wrong password");
    await page.getByRole("button", { name: "Войти как администратор" }).click();
    await manager.getByText("Неверный пароль владельца.").waitFor();
    await audit(page, "channel manager: locked, wrong password");
    await page.locator("#admin-password").fill(OWNER_PASSWORD);
    await page.getByRole("button", { name: "Войти как администратор" }).click();
    await page.getByRole("button", { name: "Управлять участником Вера" }).waitFor();
    await audit(page, "channel manager: channels and moderation list");
    await page.getByRole("button", { name: "Управлять участником Вера" }).click();
    await page.getByRole("combobox", { name: "Срок запрета входа" }).selectOption("60");
    await page.getByLabel("Также запретить вход с этого IP").check();
    await audit(page, "channel manager: moderation form");
    await auditThemes(page, "channel manager: moderation form", { include: "dialog[open]" });
    await page.getByRole("button", { name: "Отключить и запретить вход" }).click();
    await manager.getByText("Участник отключён. Вход временно запрещён.").waitFor();
    await page.getByRole("button", { name: "Снять ограничение Вера" }).waitFor();
    await audit(page, "channel manager: bans");
    await page.keyboard.press("Escape");

    for (const { page: other } of [alex, borya]) {
      if (await other.locator(".room-stage").count()) await other.getByRole("button", { name: "Выйти" }).click();
    }
    assertClean(["welcome", "room", "participant volume", "microphone", "camera check", "themes", "sounds", "feedback", "channel manager"]);
  });

  test("the update overlay in each of its phases", { timeout: 180_000 }, async () => {
    const { page } = await person("Обновляющий", { desktop: true });
    await page.locator("#qm-update-dialog").waitFor({ state: "attached" });
    for (const [phase, next] of UPDATE_PHASES) {
      await pushUpdate(page, next);
      await page.waitForFunction(() => document.getElementById("qm-update-dialog").open);
      await audit(page, `update overlay: ${phase}`);
      if (phase === "available") await auditThemes(page, `update overlay: ${phase}`, { include: "#qm-update-dialog" });
    }
    assertClean(["update overlay"]);
  });

  test("the server settings page", { timeout: 120_000 }, async () => {
    const { client } = await person("Настройщик", { desktop: true });
    const page = await client.newPage();
    await page.goto(`${LOCAL_ORIGIN}/settings`);
    await page.locator("#quillmoor-desktop-controls").waitFor();
    await page.locator("#server").fill("http://example.test");
    await page.getByRole("button", { name: "Подключиться" }).click();
    await page.getByText("Укажи HTTPS-адрес Quillmoor без логина и пароля.").waitFor();
    await audit(page, "settings page");
    await auditThemes(page, "settings page");
    assertClean(["settings page"]);
  });

  test("the boot error and the safe-mode screens", { timeout: 120_000 }, async () => {
    const { client } = await person("Загрузка", { desktop: true });
    // A bundle that fails to load: the boot screen in its failed form.
    const failing = await client.newPage();
    await failing.route(BUNDLE_PATTERN, (route) => route.abort());
    await failing.goto(`${LOCAL_ORIGIN}/`);
    await waitForFailure(failing);
    await audit(failing, "boot error");
    await auditThemes(failing, "boot error");

    // An error caught by the interface: its safe restart screen, with the boot screen's failure over it.
    const caught = await client.newPage();
    await caught.addInitScript(() => {
      const setAttribute = Element.prototype.setAttribute;
      Element.prototype.setAttribute = function (name, value) {
        if (name === "data-theme" && this === document.documentElement && document.readyState !== "loading") {
          throw new DOMException("Доступ запрещён", "SecurityError");
        }
        return setAttribute.call(this, name, value);
      };
    });
    await caught.goto(`${LOCAL_ORIGIN}/`);
    await waitForFailure(caught);
    await caught.locator('section[role="alert"] a').waitFor({ state: "attached" });
    await audit(caught, "safe-mode restart screen");
    // The restart screen alone, as it shows where the boot screen is gone (a watchdog that never loaded).
    await caught.evaluate(() => {
      document.getElementById("quillmoor-boot").hidden = true;
      document.getElementById("root").hidden = false;
    });
    await audit(caught, "safe-mode restart screen, boot screen hidden");

    assertClean(["boot error", "safe-mode"]);
  });
});
