// Rooms on the media-server path, between real Chromium pages with fake
// devices, through the real development voice server and the test media server
// (LiveKit protocol) of tools/media-server, which the tests also ask what it
// forwards to whom and make misbehave.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { shownFrames } from "../../../tests/support/media-probes.mjs";
import { assertHears, join, voiceLevel, voiceSelector } from "./harness.mjs";
import { closedPort, mediaRoomFixture } from "./sfu-harness.mjs";

const fixture = mediaRoomFixture();
const { person } = fixture;

/** What the media server knows of the participant shown as `name`. */
const present = (name) => fixture.media.layers().find((p) => p.name === name);

/** The subscription through which `viewer` receives `kind` from `publisher`, as the server sees it. */
function forwarded(viewer, publisher, kind) {
  const from = present(publisher);
  return present(viewer)?.subscriptions.find((s) => s.publisher === from?.identity && s.kind === kind);
}

async function until(check, what, timeout = 30_000) {
  if (process.env.QM_DEBUG) console.log(`waiting for ${what}`);
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
}

/** Waits until a listen of 600 ms on `page` hears nothing from `name` (the fake microphone beeps twice a second). */
async function silenceArrives(page, name) {
  const deadline = Date.now() + 15_000;
  let level = await voiceLevel(page, name, 600);
  while (level >= 0.005 && Date.now() < deadline) level = await voiceLevel(page, name, 600);
  assert.ok(level < 0.005, `silence from ${name} arrives (level ${level})`);
}

/** `name`'s camera on `page` shows a picture that keeps moving. */
async function assertSees(page, name) {
  const selector = `video[aria-label="Камера ${name}"]`;
  // The media server's adaptive stream sends only what is on screen, and the room
  // stage's settings can push the tiles below the fold.
  await page.locator(selector).scrollIntoViewIfNeeded({ timeout: 45_000 });
  const first = await until(async () => {
    const frames = await page.evaluate(shownFrames, selector);
    return frames > 0 ? frames : 0;
  }, `the camera picture of ${name}`);
  await until(async () => (await page.evaluate(shownFrames, selector)) > first + 5, `new frames from ${name}`);
}

describe("media server path", () => {
  test("three people hear each other, see a camera, hear a mute, ride out a dropped signalling socket and leave", { timeout: 200_000 }, async () => {
    const people = [await person("Алекс"), await person("Боря"), await person("Вера")];
    const [alex, borya, vera] = people;
    for (const { page } of people) await join(page);

    // Joining through the media server takes a while on a busy machine: every player first.
    for (const listener of people) {
      for (const speaker of people) {
        if (speaker !== listener) await listener.page.locator(voiceSelector(speaker.name)).waitFor({ state: "attached", timeout: 60_000 });
      }
    }
    for (const listener of people) {
      for (const speaker of people) if (speaker !== listener) await assertHears(listener.page, speaker.name);
    }
    // Everything went through the media server: each receives the two other voices from it.
    for (const { name } of people) {
      const voices = present(name).subscriptions.filter((s) => s.kind === "audio");
      assert.equal(voices.length, 2, `${name} receives two voices`);
      assert.ok(voices.every((s) => s.packetsSent > 0), `${name} is sent both`);
    }

    // A camera is seen by the two others.
    await alex.page.getByRole("button", { name: "Камера" }).click();
    await alex.page.getByRole("button", { name: "Камера", pressed: true }).waitFor();
    await assertSees(borya.page, "Алекс");
    await assertSees(vera.page, "Алекс");

    // Muted: the card says so on the other side and only silence arrives.
    const card = alex.page.locator('.participant-card:has-text("Боря")');
    await borya.page.getByRole("button", { name: "Микрофон" }).click();
    await card.getByText("Микрофон выключен").waitFor();
    await silenceArrives(alex.page, "Боря");
    await borya.page.getByRole("button", { name: "Включить" }).click();
    await card.getByText("Микрофон выключен").waitFor({ state: "detached" });
    await assertHears(alex.page, "Боря");

    // Vera's signalling socket drops: her client says it is reconnecting, resumes, and the call goes on.
    await vera.page.evaluate(() => {
      window.__seenTexts = new Set();
      const look = () => {
        for (const line of document.querySelectorAll(".error-line")) window.__seenTexts.add(line.textContent);
      };
      new MutationObserver(look).observe(document.body, { childList: true, subtree: true, characterData: true });
    });
    assert.equal(fixture.media.dropSignal("Вера"), 1);
    await vera.page.waitForFunction(() => window.__seenTexts.has("Восстанавливаем связь с медиасервером…"), null, { timeout: 30_000 });
    await vera.page.getByText("Восстанавливаем связь с медиасервером…").waitFor({ state: "detached", timeout: 30_000 });
    await until(() => present("Вера")?.signalConnected, "Vera's socket back on the server");
    await assertHears(vera.page, "Алекс");
    await assertHears(alex.page, "Вера");

    // Leaving removes the tiles and players on the other side and the participant on the server.
    await borya.page.getByRole("button", { name: "Выйти" }).click();
    await card.waitFor({ state: "detached", timeout: 20_000 });
    await alex.page.locator(voiceSelector("Боря")).waitFor({ state: "detached" });
    await vera.page.locator('.participant-card:has-text("Боря")').waitFor({ state: "detached" });
    await until(() => !present("Боря"), "Borya gone from the media server");

    for (const { client } of people) assert.deepEqual(client.problems, []);
  });

  test("economy gets the low layer and the viewer shows its size; downlink loss lowers the ceiling", { timeout: 240_000 }, async () => {
    const sender = await person("Гоша");
    const viewer = await person("Даша");
    await join(sender.page);
    await join(viewer.page);
    await sender.page.getByRole("button", { name: "Камера" }).click();
    await assertSees(viewer.page, "Гоша");

    const section = viewer.page.locator("details", { has: viewer.page.getByText("Качество просмотра", { exact: true }) });
    await section.locator("summary").click({ timeout: 20_000 });
    await section.getByLabel("Качество входящего видео").selectOption("economy", { timeout: 20_000 });
    // Folded again and the video back in view: a video off screen is paused, not sized.
    await section.locator("summary").click({ timeout: 20_000 });
    await viewer.page.locator('video[aria-label="Камера Гоша"]').scrollIntoViewIfNeeded({ timeout: 20_000 });
    const layer = await until(() => {
      const s = forwarded("Даша", "Гоша", "video");
      return s && !s.disabled && s.request.height > 0 && Math.min(s.request.width, s.request.height) <= 360 && s.rid && s.rid === s.target
        && Math.min(s.width, s.height) <= 360 ? s : null;
    }, "a layer of at most 360 lines for economy");
    const label = viewer.page.locator('figure:has(video[aria-label="Камера Гоша"]) [data-video-statistics]');
    const size = await until(async () => {
      const shown = await viewer.page.evaluate(() => {
        const video = document.querySelector('video[aria-label="Камера Гоша"]');
        return { width: video.videoWidth, height: video.videoHeight };
      });
      return Math.min(shown.width, shown.height) <= 360 && Math.min(shown.width, shown.height) > 0 ? shown : null;
    }, "the smaller picture on screen");
    await until(async () => (await label.textContent()).startsWith(`${size.width}×${size.height}`), "the label with the picture's size")
      .catch(async (error) => {
        error.message += `: the label says ${await label.textContent()}, the picture is ${size.width}×${size.height}`;
        throw error;
      });
    assert.ok(Math.abs(Math.min(size.width, size.height) - Math.min(layer.width, layer.height)) <= 8,
      `the shown ${size.width}×${size.height} is the forwarded layer ${layer.width}×${layer.height}`);

    // A third of the packets to the viewer are lost: her client lowers its ceiling.
    const ceiling = async () => Number(/Адаптивный предел: (\d+)p\./.exec((await label.getAttribute("title")) ?? "")?.[1] ?? 4320);
    // The lowest step (180p) cannot go lower: a busy machine may have put her there
    // already, so the loss waits until her client has climbed back above it.
    const before = await until(async () => {
      const value = await ceiling();
      return value > 180 ? value : null;
    }, "a ceiling above the lowest step before the loss", 100_000);
    assert.equal(fixture.media.setLoss("Даша", 0.3), 1);
    await until(async () => forwarded("Даша", "Гоша", "video").packetsDropped > 0 && (await ceiling()) < before,
      `a ceiling below ${before}p`, 40_000);
    fixture.media.setLoss("Даша", 0);

    for (const { client } of [sender, viewer]) assert.deepEqual(client.problems, []);
  });

  test("a refused grant and an unreachable media server say so", { timeout: 90_000 }, async () => {
    const refused = await fixture.spareRoom({ url: fixture.media.url, secret: "not-the-media-servers-secret" });
    const unreachable = await fixture.spareRoom({ url: `wss://127.0.0.1:${await closedPort()}`, secret: fixture.secret });
    try {
      for (const [room, name] of [[refused, "Женя"], [unreachable, "Зоя"]]) {
        const { page } = await person(name, { url: room.url });
        await page.getByRole("button", { name: "Войти в «Общий»" }).click();
        await page.getByText(/^Не удалось подключиться к медиасерверу(\.|: .+)$/).waitFor({ timeout: 45_000 });
        assert.equal(await page.locator(".room-stage").count(), 0, `${name} is not left in a room`);
      }
      assert.equal(present("Женя"), undefined);
    } finally {
      await refused.close();
      await unreachable.close();
    }
  });
});
