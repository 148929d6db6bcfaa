// The room stage in a call with two cameras and a screen share, at 760, 1180 (the
// desktop program's starting width) and 1600 px by 760 px: the people show without
// scrolling, tiles fit the space they get, and no text or button leaves its box.
// Both sides are measured: the one who shares and the one who watches. The
// screenshots go to build/artifacts/room-layout-*.png.
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { before, test } from "node:test";
import { layoutProblems, roomLayout } from "../../../tests/support/room-layout.mjs";
import { join, SMALL_CAMERA, voiceRoomFixture } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const ARTIFACTS = path.resolve(here, "../../../build/artifacts");
const HEIGHT = 760;
const WIDTHS = [760, 1180, 1600];

const fixture = voiceRoomFixture();
const { person } = fixture;

before(async () => {
  await mkdir(ARTIFACTS, { recursive: true });
});

const VIDEOS = ["Камера Алекс", "Камера Боря", "Алекс: демонстрация экрана"];

/** Every one of `labels` is a video that has shown a frame. */
function videosPlaying(labels) {
  return labels.every((label) => {
    const video = document.querySelector(`video[aria-label="${label}"]`);
    return video !== null && video.videoWidth > 0;
  });
}

/** Two frames, so that a size change has been laid out and painted. */
function nextFrames() {
  return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve())));
}

test("two cameras and a share: the room stage shows its people and keeps every text and button in its box at 760, 1180 and 1600 px", { timeout: 180_000 }, async () => {
  const viewport = { width: 1180, height: HEIGHT };
  const alex = await person("Алекс", { viewport, stored: SMALL_CAMERA });
  const borya = await person("Боря", { viewport, stored: SMALL_CAMERA });
  await join(alex.page);
  await join(borya.page);
  for (const { page } of [alex, borya]) {
    await page.getByRole("button", { name: "Камера", exact: true }).click();
    await page.getByRole("button", { name: "Камера выкл." }).waitFor();
  }
  const problems = [];
  // `name`'s page at each width: a screenshot, then what is wrong with its boxes.
  async function measure(name, { page }, tiles, widths, rules) {
    for (const width of widths) {
      await page.setViewportSize({ width, height: HEIGHT });
      await page.evaluate(nextFrames);
      await page.screenshot({ path: path.join(ARTIFACTS, `room-layout-${name}-${width}.png`) });
      const layout = await page.evaluate(roomLayout);
      assert.equal(layout.tiles.length, tiles, `${name} at ${width} px: ${tiles} video tiles`);
      problems.push(...layoutProblems(layout, rules).map((problem) => `${name} at ${width} px: ${problem}`));
    }
  }

  // Two cameras: both cards show whole from the starting window on.
  for (const { page } of [alex, borya]) await page.waitForFunction(videosPlaying, VIDEOS.slice(0, 2), { timeout: 60_000 });
  await measure("cameras", alex, 2, [1180, 1600], { roomy: 1180, wide: 1180 });

  // And a share: the first row shows whole at the starting window, every card at 1600 px.
  await alex.page.getByRole("button", { name: "Экран", exact: true }).click();
  await alex.page.getByRole("button", { name: "Стоп экран" }).waitFor();
  for (const { page } of [alex, borya]) await page.waitForFunction(videosPlaying, VIDEOS, { timeout: 60_000 });
  await measure("sharer", alex, 3, WIDTHS);
  await measure("viewer", borya, 3, WIDTHS);
  assert.deepEqual(problems, []);
  for (const { client } of [alex, borya]) assert.deepEqual(client.problems, []);
  for (const { page } of [alex, borya]) await page.getByRole("button", { name: "Выйти" }).click();
});
