// Screen sharing between real Chromium pages, over the peer-to-peer mesh and
// through the test media server. Chromium's fake capture gives a screen whose
// picture is mostly one known colour (and a sound track); the viewers check
// that colour on the pixels they are shown.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { shownFrames } from "../../../tests/support/media-probes.mjs";
import { join, openBrowser, openOnline, voiceRoomFixture } from "./harness.mjs";
import { mediaRoomFixture } from "./sfu-harness.mjs";

const mesh = voiceRoomFixture();
const sfu = mediaRoomFixture();

// The background of Chromium's fake screen, and how far a compressed picture may stray from it.
const FAKE_SCREEN_RGB = [0, 135, 0];
const TOLERANCE = 40;

const screenTile = (name) => `video[aria-label="${name}: демонстрация экрана"]`;
const screenSound = (name) => `audio[data-audio-kind="screen"][aria-label="Звук демонстрации ${name}"]`;

async function until(check, what, timeout = 30_000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

/** The share of the video's pixels within `tolerance` of `rgb` (every 7th pixel). */
function colourShare({ selector, rgb, tolerance }) {
  const video = document.querySelector(selector);
  if (!video || video.videoWidth === 0) return 0;
  const canvas = document.createElement("canvas");
  canvas.width = video.videoWidth;
  canvas.height = video.videoHeight;
  const context = canvas.getContext("2d", { willReadFrequently: true });
  context.drawImage(video, 0, 0);
  const { data } = context.getImageData(0, 0, canvas.width, canvas.height);
  let near = 0;
  let all = 0;
  for (let index = 0; index < data.length; index += 4 * 7) {
    all += 1;
    if ([0, 1, 2].every((channel) => Math.abs(data[index + channel] - rgb[channel]) <= tolerance)) near += 1;
  }
  return near / all;
}

/** `name`'s share on `page` is a moving picture that is mostly the fake screen's colour. */
async function assertSeesScreen(page, name) {
  const selector = screenTile(name);
  // The media server's adaptive stream sends only what is on screen.
  await page.locator(selector).scrollIntoViewIfNeeded({ timeout: 45_000 });
  const first = await until(async () => (await page.evaluate(shownFrames, selector)) || 0, `the screen of ${name}`, 45_000);
  await until(async () => (await page.evaluate(shownFrames, selector)) > first + 5, `new frames of the screen of ${name}`);
  const share = await until(
    async () => {
      const value = await page.evaluate(colourShare, { selector, rgb: FAKE_SCREEN_RGB, tolerance: TOLERANCE });
      return value >= 0.5 ? value : 0;
    },
    `the fake screen's colour in the screen of ${name}`,
  ).catch(async (error) => {
    const value = await page.evaluate(colourShare, { selector, rgb: FAKE_SCREEN_RGB, tolerance: TOLERANCE });
    throw new Error(`${error.message} (share ${value})`);
  });
  assert.ok(share >= 0.5);
}

/** The own screen's sender encodings, as the page's connections send them. */
function screenEncodings(mode) {
  const open = window.__connections.filter((connection) => connection.connectionState !== "closed");
  if (mode === "mesh") return open.map((connection) => connection.getTransceivers()[2].sender.getParameters().encodings);
  return open
    .flatMap((connection) => connection.getSenders())
    .filter((sender) => sender.track?.kind === "video" && sender.track.label.startsWith("screen"))
    .map((sender) => sender.getParameters().encodings);
}

/** Counts the acknowledgements of "media:refresh" that `page` sends to the server (Socket.IO ack packets). */
async function countRefreshAnswers(page) {
  const cdp = await page.context().newCDPSession(page);
  const answers = { ok: 0, other: [] };
  cdp.on("Network.webSocketFrameSent", ({ response }) => {
    const match = /^43\d+(\[.*\])$/.exec(response.payloadData);
    if (!match) return;
    const [answer] = JSON.parse(match[1]);
    if (answer?.ok === true) answers.ok += 1;
    else answers.other.push(answer);
  });
  await cdp.send("Network.enable");
  return answers;
}

async function openScreenSettings(page) {
  const section = page.locator("details.screen-settings");
  if (!(await section.evaluate((details) => details.open))) await section.locator("summary").click();
  return section;
}

for (const mode of ["mesh", "sfu"]) {
  const { person } = mode === "mesh" ? mesh : sfu;

  describe(`screen sharing (${mode})`, () => {
    test("a share is seen with its sound, takes quality changes, answers a refresh and ends everywhere with its source", { timeout: 240_000 }, async () => {
      const alex = await person("Алекс", { stored: { "qm-send-screen-audio": "true" } });
      const borya = await person("Боря");
      await join(alex.page);
      await join(borya.page);
      await borya.page.locator(".participant-name", { hasText: "Алекс" }).waitFor();
      await alex.page.locator(".participant-name", { hasText: "Боря" }).waitFor();
      if (mode === "sfu") await alex.page.getByText("Голос, камера и экран передаются через медиасервер.").waitFor();

      await alex.page.getByRole("button", { name: "Экран", exact: true }).click();
      await alex.page.getByRole("button", { name: "Стоп экран" }).waitFor();
      // The own tile, the announcement and the locked sound choice.
      await alex.page.locator(screenTile("Алекс")).waitFor();
      assert.equal(await alex.page.getByLabel("Передавать звук демонстрации").isDisabled(), true);

      // The viewer sees the picture, its colour, and gets the screen sound with its controls.
      const card = borya.page.locator(`li[data-participant-id]`, { has: borya.page.locator(".participant-name", { hasText: "Алекс" }) });
      await card.getByText("Демонстрирует экран").waitFor();
      await assertSeesScreen(borya.page, "Алекс");
      await borya.page.locator(screenSound("Алекс")).waitFor({ state: "attached", timeout: 30_000 });
      await card.getByRole("slider", { name: "Громкость демонстрации Алекс" }).waitFor();
      await card.getByRole("button", { name: "Выключить звук демонстрации Алекс" }).click();
      assert.equal(await borya.page.locator(screenSound("Алекс")).evaluate((audio) => audio.muted), true);
      assert.deepEqual(JSON.parse(await borya.page.evaluate(() => localStorage.getItem("qm-screen-audio-preferences"))), {
        Алекс: { volume: 100, muted: true },
      });

      // Quality changes reach the sender: 8 Mbit/s at 15 frames per second.
      const settings = await openScreenSettings(alex.page);
      await settings.getByLabel("Битрейт").selectOption("8000");
      await settings.getByLabel("Частота кадров").selectOption("15");
      await until(async () => {
        const senders = await alex.page.evaluate(screenEncodings, mode);
        if (senders.length === 0) return false;
        return senders.every((encodings) => {
          const top = mode === "mesh" ? encodings[0] : encodings.at(-1);
          return top?.maxBitrate === 8_000_000 && top?.maxFramerate === 15;
        });
      }, "8 Mbit/s and 15 fps on the screen's sender");

      // A viewer's refresh: the sharer answers ok, and the picture keeps coming.
      const answers = await countRefreshAnswers(alex.page);
      if (mode === "mesh") {
        // The picture stops reaching the viewer, as a lost one would.
        await alex.page.evaluate(() => window.__connections.find((c) => c.connectionState === "connected").getTransceivers()[2].sender.replaceTrack(null));
        const stalled = await borya.page.evaluate(shownFrames, screenTile("Алекс"));
        await new Promise((resolve) => setTimeout(resolve, 1_000));
        assert.ok((await borya.page.evaluate(shownFrames, screenTile("Алекс"))) <= stalled + 2, "the picture stopped");
      }
      const before = await borya.page.evaluate(shownFrames, screenTile("Алекс"));
      await borya.page.locator("figure", { has: borya.page.locator(screenTile("Алекс")) }).getByRole("button", { name: "Попросить обновить видеопоток" }).click();
      await until(() => answers.ok === 1 || answers.other.length > 0, "the sharer's answer to the refresh");
      assert.deepEqual(answers.other, []);
      await until(async () => (await borya.page.evaluate(shownFrames, screenTile("Алекс"))) > before + 5, "a fresh picture after the refresh");
      assert.equal(await borya.page.locator("figure", { has: borya.page.locator(screenTile("Алекс")) }).locator(".video-message").textContent(), "");

      // The source ends (the browser's own "stop sharing"): the share ends everywhere.
      await alex.page.evaluate((selector) => {
        const track = document.querySelector(selector).srcObject.getVideoTracks()[0];
        track.stop();
        track.dispatchEvent(new Event("ended"));
      }, screenTile("Алекс"));
      await alex.page.getByRole("button", { name: "Экран", exact: true }).waitFor();
      await card.getByText("Демонстрирует экран").waitFor({ state: "detached" });
      await borya.page.locator(screenTile("Алекс")).waitFor({ state: "detached" });
      await borya.page.locator(screenSound("Алекс")).waitFor({ state: "detached" });
      assert.equal(await alex.page.locator(screenTile("Алекс")).count(), 0);
      // The sound choice unlocks once the tracks are taken back (the media server's unpublish takes a moment).
      await until(async () => !(await alex.page.getByLabel("Передавать звук демонстрации").isDisabled()), "the sound choice unlocked");
      if (mode === "mesh") {
        const senders = await alex.page.evaluate(() =>
          window.__connections.filter((c) => c.connectionState !== "closed").map((c) => [c.getTransceivers()[2].sender.track, c.getTransceivers()[3].sender.track]),
        );
        assert.deepEqual(senders, [[null, null]]);
      }
      assert.deepEqual([...alex.client.problems, ...borya.client.problems], []);
    });
  });
}

describe("a refused capture", () => {
  test("a browser that refuses the screen says so and leaves the button usable", { timeout: 120_000 }, async () => {
    // Chromium's stand-in for the permission prompt answers "deny", as a user who cancels the picker.
    const client = await openBrowser({
      args: [`--ignore-certificate-errors-spki-list=${mesh.voice.spki}`, "--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream=deny"],
    });
    try {
      const page = await openOnline(client, `${mesh.assets.url}/`, "Вера");
      await join(page);
      await page.getByRole("button", { name: "Экран", exact: true }).click();
      const refused = "Выбор экрана отменён или доступ запрещён. Нажми «Экран» снова и разреши демонстрацию.";
      await until(
        async () => (await page.locator(".error-line").allTextContents()).includes(refused),
        "the refusal text",
        20_000,
      ).catch(async (error) => {
        const shown = await page.locator(".error-line, .audio-warning, .control-bar button").evaluateAll((all) => all.map((e) => `${e.textContent}|${e.getAttribute("aria-busy")}`));
        throw new Error(`${error.message}: ${JSON.stringify(shown)} ${JSON.stringify(client.problems)}`);
      });
      assert.equal(await page.getByRole("button", { name: "Экран", exact: true }).isEnabled(), true);
      assert.equal(await page.locator("#screen-capture-availability").count(), 0);
    } finally {
      await client.close();
    }
  });
});
