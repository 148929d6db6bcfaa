// Push-to-talk and the mute shortcut between two Chromium pages over the mesh,
// through the development voice server: what the other side hears, and what the
// room is told. The fake microphone beeps every half second.
import assert from "node:assert/strict";
import { test } from "node:test";
import { inboundAudioBytes } from "../../../tests/support/media-probes.mjs";
import { assertHears, join, leaveAll, voiceLevel, voiceRoomFixture, waitForVoice } from "./harness.mjs";

const { person } = voiceRoomFixture();

const PUSH_TO_TALK = { "qm-microphone-mode": "push-to-talk", "qm-push-to-talk-key": "F8", "qm-mute-toggle-key": "KeyM" };

/**
 * Waits until a listen of 600 ms on `page` hears nothing from `name` while audio
 * bytes keep arriving: silence counts only from a connection that carries sound.
 */
async function silenceArrives(page, name) {
  const before = await page.evaluate(inboundAudioBytes);
  const deadline = Date.now() + 30_000;
  for (;;) {
    const level = await voiceLevel(page, name, 600);
    const afterward = await page.evaluate(inboundAudioBytes);
    if (level >= 0 && level < 0.005 && afterward.some((bytes, index) => bytes > (before[index] ?? 0))) return;
    assert.ok(Date.now() < deadline, `silence from ${name} arrives (level ${level}, audio bytes ${before} then ${afterward})`);
  }
}

/** The keys the page asked the desktop program to watch, registration by registration. */
const registrations = (page) =>
  page.evaluate(() =>
    window.__testIpcMessages.map((message) => JSON.parse(message)).filter((message) => message.action === "global_keys").map((message) => message.keys),
  );

/** What the desktop program tells the page of a key pressed in another window. */
const shellReports = (page, key, pressed) =>
  page.evaluate((detail) => window.dispatchEvent(new CustomEvent("quillmoor:global-key", { detail })), { key, pressed });

test("push-to-talk sends only while the key is held; the mute shortcut mutes and unmutes for the room", { timeout: 180_000 }, async () => {
  const alex = await person("Алекс");
  const borya = await person("Боря", { stored: PUSH_TO_TALK });
  try {
    await join(alex.page);
    await join(borya.page);
    // The connection is up both ways: Боря hears Алекс, and Боря's silence reaches Алекс.
    await assertHears(borya.page, "Алекс");
    await waitForVoice(alex.page, "Боря");
    await silenceArrives(alex.page, "Боря");
    const status = borya.page.locator(".control-ptt");
    assert.equal(await status.textContent(), "Рация: удерживай F8");
    assert.deepEqual(await registrations(borya.page), [["F8", "KeyM"]]);

    await borya.page.keyboard.down("F8");
    await borya.page.locator('.control-ptt[data-transmitting="true"]').getByText("В эфире").waitFor();
    await assertHears(alex.page, "Боря");
    await borya.page.keyboard.up("F8");
    await borya.page.locator('.control-ptt[data-transmitting="false"]').waitFor();
    await silenceArrives(alex.page, "Боря");

    // The same from the desktop program's reports of another window.
    await shellReports(borya.page, "F8", true);
    await assertHears(alex.page, "Боря");
    await shellReports(borya.page, "F8", false);
    await silenceArrives(alex.page, "Боря");

    // Push-to-talk never told the room of a muted microphone.
    const card = alex.page.locator('.participant-card:has-text("Боря")');
    assert.equal(await card.getByText("Микрофон выключен").count(), 0);

    // Typing the shortcut's letter in the chat field types it, and nothing else.
    const input = borya.page.getByRole("textbox", { name: "Сообщение" });
    await input.click();
    await borya.page.keyboard.press("KeyM");
    assert.equal(await input.inputValue(), "m");
    assert.equal(await borya.page.getByRole("button", { name: "Микрофон" }).count(), 1);

    // The mute shortcut: muted for everyone, the key then sends nothing; unmuted again.
    await borya.page.locator(".room-heading").click();
    await borya.page.keyboard.press("KeyM");
    await card.getByText("Микрофон выключен").waitFor();
    await borya.page.getByRole("button", { name: "Включить" }).waitFor();
    await borya.page.keyboard.down("F8");
    assert.ok((await voiceLevel(alex.page, "Боря")) < 0.005, "a muted microphone stays silent while the key is held");
    assert.equal(await status.getAttribute("data-transmitting"), "false");
    await borya.page.keyboard.up("F8");
    await borya.page.keyboard.press("KeyM");
    await card.getByText("Микрофон выключен").waitFor({ state: "detached" });
    await borya.page.getByRole("button", { name: "Микрофон" }).waitFor();
    await silenceArrives(alex.page, "Боря");

    // Leaving lets the program forget the keys.
    await leaveAll([borya]);
    assert.deepEqual(await registrations(borya.page), [["F8", "KeyM"], []]);
    assert.deepEqual([...alex.client.problems, ...borya.client.problems], []);
  } finally {
    await leaveAll([alex, borya]);
  }
});
