// Voice and camera over the peer-to-peer mesh, between real Chromium pages
// with fake devices, through the real development voice server. Every page
// records its peer connections so the tests can read their statistics.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { shownFrames } from "../../../tests/support/media-probes.mjs";
import { assertHears, join, leaveAll, SMALL_CAMERA, voiceLevel, voiceRoomFixture, voiceSelector, waitForVoice } from "./harness.mjs";

const { person } = voiceRoomFixture();

/** Runs `ask` and waits until `sender`, whose name is `name`, sends a new camera track. */
async function cameraRestartsAfter(sender, name, ask) {
  const selector = `video[aria-label="Камера ${name}"]`;
  const old = await sender.evaluate((own) => document.querySelector(own).srcObject.getVideoTracks()[0].id, selector);
  await ask();
  await sender.waitForFunction(
    ({ own, previous }) => document.querySelector(own)?.srcObject?.getVideoTracks()[0]?.id !== previous,
    { own: selector, previous: old },
  );
}

/** Waits until the video `selector` has shown more than `above` frames; returns the count. */
async function framesAbove(page, selector, above, timeout) {
  const end = Date.now() + timeout;
  for (;;) {
    const frames = await page.evaluate(shownFrames, selector);
    if (frames > above) return frames;
    if (Date.now() > end) throw new Error(`${selector} has shown ${frames} frames, not more than ${above}`);
    await page.waitForTimeout(200);
  }
}

/** `name`'s camera tile on `page` shows a picture that keeps moving. */
async function assertSees(page, name) {
  const selector = `video[aria-label="Камера ${name}"]`;
  const first = await framesAbove(page, selector, 0, 30_000);
  await framesAbove(page, selector, first + 5, 20_000);
}

/**
 * Waits until a listen of 600 ms on `page` hears nothing from `name`: the fake
 * microphone beeps every half second, so such a listen hears a live one.
 */
async function silenceArrives(page, name) {
  const deadline = Date.now() + 15_000;
  let level = await voiceLevel(page, name, 600);
  while (level >= 0.005 && Date.now() < deadline) level = await voiceLevel(page, name, 600);
  assert.ok(level < 0.005, `silence from ${name} arrives (level ${level})`);
}

/** Runs `check` for `person`; a failure names them and tells their connections and error line. */
async function asListener(person, check) {
  try {
    await check();
  } catch (error) {
    const seen = await person.page
      .evaluate(() => ({
        connections: window.__connections.map((c) => `${c.connectionState}/${c.signalingState}`),
        errors: [...document.querySelectorAll(".error-line")].map((line) => line.textContent).filter(Boolean),
      }))
      .catch(() => null);
    error.message = `${person.name} listening (${JSON.stringify(seen)}): ${error.message}`;
    throw error;
  }
}

describe("mesh media", () => {
  test("two people hear each other; mute sends silence; a camera shows on the other side", { timeout: 120_000 }, async () => {
    const alex = await person("Алекс");
    const borya = await person("Боря");
    await join(alex.page);
    await join(borya.page);
    await assertHears(alex.page, "Боря");
    await assertHears(borya.page, "Алекс");

    // The fake microphone beeps: the speaker's card says so, on the other side and on one's own.
    const card = alex.page.locator('.participant-card:has-text("Боря")');
    await card.getByText("Говорит").waitFor();
    await card.locator('[title="Боря говорит"]').waitFor();
    await alex.page.locator('.participant-card:has-text("Алекс (ты)")').getByText("Говорит").waitFor();

    // Muted: the card says so on the other side and only silence arrives.
    await borya.page.getByRole("button", { name: "Микрофон" }).click();
    await card.getByText("Микрофон выключен").waitFor();
    await silenceArrives(alex.page, "Боря");
    assert.ok((await voiceLevel(alex.page, "Боря")) < 0.005, "a muted microphone sends silence");
    await borya.page.getByRole("button", { name: "Включить" }).click();
    await card.getByText("Микрофон выключен").waitFor({ state: "detached" });
    await assertHears(alex.page, "Боря");

    // Camera: a picture arrives on the other side; the sender's own tile shows too.
    await alex.page.getByRole("button", { name: "Камера" }).click();
    await alex.page.getByRole("button", { name: "Камера", pressed: true }).waitFor();
    await alex.page.locator('video[aria-label="Камера Алекс"]').waitFor();
    const remote = borya.page.locator('video[aria-label="Камера Алекс"]');
    await remote.waitFor({ timeout: 20_000 });
    await borya.page.waitForFunction(() => document.querySelector('video[aria-label="Камера Алекс"]')?.videoWidth > 0, null, {
      timeout: 20_000,
    });
    await borya.page.getByText("Камера включена").waitFor();
    const tile = borya.page.locator("figure", { has: remote });

    // The received track goes quiet: only after 5 s does the viewer say so, and its return clears that.
    const stalledText = "Видео временно не поступает. Можно попросить участника обновить поток.";
    const remoteTrackEvent = (type) =>
      borya.page.evaluate((name) => {
        document.querySelector('video[aria-label="Камера Алекс"]').srcObject.getVideoTracks()[0].dispatchEvent(new Event(name));
      }, type);
    const stalledAfter = await borya.page.evaluate(async (text) => {
      const video = document.querySelector('video[aria-label="Камера Алекс"]');
      const figure = video.closest("figure");
      const started = performance.now();
      const shown = new Promise((resolve) => {
        const observer = new MutationObserver(() => {
          if (!figure.textContent.includes(text)) return;
          observer.disconnect();
          resolve(performance.now() - started);
        });
        observer.observe(figure, { childList: true, subtree: true, characterData: true });
      });
      video.srcObject.getVideoTracks()[0].dispatchEvent(new Event("mute"));
      return Promise.race([shown, new Promise((resolve) => setTimeout(() => resolve(null), 15_000))]);
    }, stalledText);
    assert.ok(stalledAfter !== null && stalledAfter >= 4_990, `the stall is shown after ${stalledAfter} ms`);
    await tile.getByText(stalledText).waitFor();
    await remoteTrackEvent("unmute");
    await tile.getByText(stalledText).waitFor({ state: "detached" });

    // The viewer asks for a fresh picture: the sender restarts its camera and the picture goes on.
    await cameraRestartsAfter(alex.page, "Алекс", () => tile.getByRole("button", { name: "Попросить обновить видеопоток" }).click());
    assert.equal(await tile.locator(".video-message").textContent(), "");
    await borya.page.waitForFunction(() => document.querySelector('video[aria-label="Камера Алекс"]')?.videoWidth > 0);

    // A separate window shows the same picture on black; closing it leaves the tile as it was.
    await borya.page.evaluate(() => {
      const open = window.open;
      window.open = (...args) => (window.__videoWindow = open.apply(window, args));
    });
    const [popup] = await Promise.all([
      borya.page.waitForEvent("popup"),
      tile.getByRole("button", { name: "Открыть видео в отдельном окне Chrome" }).click(),
    ]);
    await popup.waitForFunction(() => document.querySelector("video")?.videoWidth > 0, null, { timeout: 20_000 });
    assert.deepEqual(
      await popup.evaluate(() => {
        const video = document.querySelector("video");
        return {
          title: document.title,
          background: getComputedStyle(document.body).backgroundColor,
          videos: document.querySelectorAll("video").length,
          muted: video.muted,
          controls: video.controls,
          sameTrack: video.srcObject.getVideoTracks()[0].id,
        };
      }),
      {
        title: "Камера Алекс",
        background: "rgb(9, 10, 13)",
        videos: 1,
        muted: true,
        controls: true,
        sameTrack: await borya.page.evaluate(() => document.querySelector('video[aria-label="Камера Алекс"]').srcObject.getVideoTracks()[0].id),
      },
    );
    await popup.close();
    // The tile sees the window gone and goes on showing the picture.
    await borya.page.waitForFunction(() => window.__videoWindow.closed);
    const remoteSelector = 'video[aria-label="Камера Алекс"]';
    await framesAbove(borya.page, remoteSelector, (await borya.page.evaluate(shownFrames, remoteSelector)) + 5, 20_000);
    assert.equal(await tile.locator(".video-message").textContent(), "");

    // The desktop shell refuses new windows.
    await borya.page.evaluate(() => (window.open = () => null));
    await tile.getByRole("button", { name: "Открыть видео в отдельном окне Chrome" }).click();
    await tile.getByText("Разреши всплывающие окна для Quillmoor.").waitFor();

    // Deafened: every voice player is muted at once, and plays again after.
    await borya.page.getByRole("button", { name: "Наушники" }).click();
    const voiceMuted = () => borya.page.evaluate(() => [...document.querySelectorAll('audio[data-audio-kind="voice"]')].map((a) => a.muted));
    assert.deepEqual(await voiceMuted(), [true]);
    await borya.page.getByRole("button", { name: "Без звука" }).click();
    assert.deepEqual(await voiceMuted(), [false]);

    // The camera check shows what the device delivers.
    await alex.page.locator(".camera-settings summary").click();
    await alex.page.getByRole("button", { name: "Проверить камеру" }).click();
    const check = alex.page.getByRole("dialog", { name: "Проверка веб-камеры" });
    await check.getByText(/^Камера доступна: \d+×\d+, [\d.]+ FPS\. Проверь изображение в окне\.$/).waitFor();
    await check.locator('figure.video-tile video[aria-label="Предпросмотр веб-камеры"]').waitFor();
    await check.page().waitForFunction(() => (document.querySelector('video[aria-label="Предпросмотр веб-камеры"]')?.videoWidth ?? 0) > 0);
    assert.equal(await check.getByRole("button", { name: "Закрыть проверку" }).count(), 1);
    await check.getByRole("button", { name: "Готово" }).click();
    await check.waitFor({ state: "hidden" });

    // The received track ends: the viewer lets go of it and says the picture is over.
    await remoteTrackEvent("ended");
    await tile.getByText("Трансляция завершена.").waitFor();
    assert.equal(await remote.evaluate((video) => video.srcObject), null);

    // Camera off: the tile goes away for the viewer.
    await alex.page.getByRole("button", { name: "Камера", pressed: true }).click();
    await remote.waitFor({ state: "detached" });

    // Боря leaves: his voice player is paused and lets go of the received stream.
    await alex.page.evaluate((selector) => (window.heldPlayer = document.querySelector(selector)), voiceSelector("Боря"));
    await borya.page.getByRole("button", { name: "Выйти" }).click();
    await alex.page.locator(voiceSelector("Боря")).waitFor({ state: "detached" });
    assert.deepEqual(await alex.page.evaluate(() => [window.heldPlayer.paused, window.heldPlayer.srcObject]), [true, null]);
    for (const { client } of [alex, borya]) assert.deepEqual(client.problems, []);
    await leaveAll([alex, borya]);
  });

  test("a camera whose picture has not arrived shows a placeholder that asks the sender for a fresh one", { timeout: 120_000 }, async () => {
    // Borya's browser never hands incoming video to the page.
    const dropIncomingVideo = () => {
      const add = RTCPeerConnection.prototype.addEventListener;
      RTCPeerConnection.prototype.addEventListener = function (type, listener, options) {
        if (type !== "track") return add.call(this, type, listener, options);
        return add.call(this, type, (event) => event.track.kind === "video" || listener.call(this, event), options);
      };
    };
    const alex = await person("Алекс");
    const borya = await person("Боря", { initScript: dropIncomingVideo });
    await join(alex.page);
    await join(borya.page);
    await waitForVoice(borya.page, "Алекс");

    await alex.page.getByRole("button", { name: "Камера" }).click();
    const card = borya.page.locator('.participant-card:has-text("Алекс")');
    await card.getByText("Подключаем камеру…").waitFor({ timeout: 20_000 });
    assert.equal(await card.getByText("Видеопоток пока не поступил.").count(), 0);
    await card.getByText("Видеопоток пока не поступил.").waitFor({ timeout: 10_000 });
    await card.getByText("Связь есть, видеодорожка ещё не получена.").waitFor();

    await cameraRestartsAfter(alex.page, "Алекс", () => card.getByRole("button", { name: "Переподключить видео" }).click());
    await card.getByRole("button", { name: "Переподключить видео" }).waitFor();
    assert.equal(await card.locator(".video-message").count(), 0);
    await leaveAll([alex, borya]);
  });

  test("offers made at the same moment end in one working connection", { timeout: 120_000 }, async () => {
    const alex = await person("Алекс");
    const borya = await person("Боря");
    await join(alex.page);
    await join(borya.page);
    await waitForVoice(alex.page, "Боря");
    await waitForVoice(borya.page, "Алекс");
    const settled = (page) =>
      page.waitForFunction(() => {
        const open = window.__connections.filter((c) => c.connectionState !== "closed");
        return open.length === 1 && open[0].signalingState === "stable" && open[0].connectionState === "connected";
      });
    await Promise.all([settled(alex.page), settled(borya.page)]);

    // Both sides restart ICE; each keeps its offer until the other has made one
    // too, so the offers cross.
    const pages = [alex.page, borya.page];
    await Promise.all(
      pages.map((page) =>
        page.evaluate(() => {
          let open;
          const opened = new Promise((resolve) => (open = resolve));
          window.__offerGate = { opened, open, held: 0 };
        }),
      ),
    );
    const restart = () => window.__connections.find((c) => c.connectionState !== "closed").restartIce();
    await Promise.all(pages.map((page) => page.evaluate(restart)));
    await Promise.all(pages.map((page) => page.waitForFunction(() => window.__offerGate.held === 1)));
    await Promise.all(
      pages.map((page) =>
        page.evaluate(() => {
          const gate = window.__offerGate;
          window.__offerGate = null;
          gate.open();
        }),
      ),
    );
    await Promise.all([settled(alex.page), settled(borya.page)]);
    const collisions = () => Promise.all(pages.map((page) => page.evaluate(() => window.__collisions)));
    const [alexCollisions, boryaCollisions] = await collisions();
    assert.ok(alexCollisions + boryaCollisions > 0, "the offers crossed");
    // Only the polite side (the greater id) rolls back and accepts.
    assert.ok(alexCollisions === 0 || boryaCollisions === 0);
    await assertHears(alex.page, "Боря");
    await assertHears(borya.page, "Алекс");
    assert.equal(await alex.page.locator(".error-line").innerText(), "");
    await leaveAll([alex, borya]);
  });

  test("four people with cameras each hear and see the three others", { timeout: 240_000 }, async () => {
    const people = [];
    for (const name of ["Аня", "Боря", "Вера", "Гоша"]) {
      // Small cameras: four people encode for three others each on two cores.
      const one = await person(name, { stored: SMALL_CAMERA });
      await join(one.page);
      people.push(one);
    }
    for (const { page } of people) {
      // In a full room the control bar was seen not to hold still for two frames on a loaded
      // machine; the button is pressed where it is.
      await page.getByRole("button", { name: "Камера" }).dispatchEvent("click");
      await page.getByRole("button", { name: "Камера", pressed: true }).waitFor({ timeout: 60_000 });
    }
    // Every connection is up; with four cameras on two cores that may take a while.
    await Promise.all(
      people.map((listener) =>
        asListener(listener, async () => {
          for (const speaker of people) if (speaker !== listener) await waitForVoice(listener.page, speaker.name, 60_000);
        }),
      ),
    );
    // Every listener at once; each goes through the three others.
    await Promise.all(
      people.map((listener) =>
        asListener(listener, async () => {
          for (const speaker of people) {
            if (speaker === listener) continue;
            await assertHears(listener.page, speaker.name);
            await assertSees(listener.page, speaker.name);
          }
        }),
      ),
    );
    for (const { client } of people) assert.deepEqual(client.problems, []);
    await leaveAll(people);
  });

  test("camera limits reach every connection, mirroring flips the sent picture, an ended camera is off for all", { timeout: 180_000 }, async () => {
    const alex = await person("Алекс");
    const viewers = [await person("Боря"), await person("Вера")];
    for (const one of [alex, ...viewers]) await join(one.page);
    for (const viewer of viewers) await waitForVoice(viewer.page, "Алекс");

    await alex.page.getByRole("button", { name: "Камера" }).click();
    for (const viewer of viewers) {
      await viewer.page.waitForFunction(() => document.querySelector('video[aria-label="Камера Алекс"]')?.videoWidth > 0, null, {
        timeout: 30_000,
      });
    }
    // The sides where the picture's moving part shows: the fake camera draws it on the left.
    const darkSides = (page) =>
      page.evaluate(async () => {
        const video = document.querySelector('video[aria-label="Камера Алекс"]');
        const canvas = document.createElement("canvas");
        const context = canvas.getContext("2d", { willReadFrequently: true });
        const seen = { left: 0, right: 0 };
        for (let frame = 0; frame < 30; frame += 1) {
          await new Promise((resolve) => setTimeout(resolve, 100));
          canvas.width = video.videoWidth;
          canvas.height = video.videoHeight;
          context.drawImage(video, 0, 0);
          const cx = Math.round(canvas.width / 2);
          const cy = Math.round(canvas.height / 2);
          const green = (x, y) => context.getImageData(x, y, 1, 1).data[1];
          // The disc's radius: the longest bright run from the centre in any direction.
          let radius = 0;
          for (const [dx, dy] of [[1, 0], [-1, 0], [0, 1], [0, -1]]) {
            let step = 1;
            while (step < cy && green(cx + dx * step, cy + dy * step) >= 190) step += 1;
            radius = Math.max(radius, step);
          }
          // Just below the centre line the disc's right half stays lit; its left half is where the mouth turns.
          const row = cy + Math.round(radius * 0.15);
          if (green(cx - Math.round(radius / 2), row) < 190) seen.left += 1;
          if (green(cx + Math.round(radius / 2), row) < 190) seen.right += 1;
        }
        return seen;
      });
    const plain = await darkSides(viewers[0].page);
    // Scaled, compressed frames blur the mouth's edge now and then: the moving side must clearly dominate.
    const movesOn = (seen, side, other) => seen[side] >= 3 && seen[other] * 4 <= seen[side];
    assert.ok(movesOn(plain, "left", "right"), `unmirrored picture ${JSON.stringify(plain)}`);

    // Every connection's camera sender is limited from the start (1 500 kbit/s by default),
    // and a bitrate change reaches each of them.
    const cameraBitratesAre = (bitrate) =>
      alex.page.waitForFunction((expected) => {
        const open = window.__connections.filter((c) => c.connectionState !== "closed");
        const bitrates = open.map((c) => c.getTransceivers()[1].sender.getParameters().encodings[0]?.maxBitrate);
        return open.length === 2 && bitrates.every((value) => value === expected);
      }, bitrate);
    await cameraBitratesAre(1_500_000);
    const settings = alex.page.locator(".camera-settings");
    await settings.locator("summary").click();
    await settings.getByLabel("Битрейт").selectOption("4000");
    await cameraBitratesAre(4_000_000);

    await alex.page.getByRole("button", { name: "Отразить камеру" }).click();
    await alex.page.getByRole("button", { name: "Выключить отражение камеры" }).waitFor();
    // The receiver may show the last plain frame until the new track's first key frame,
    // and on a loaded machine a window of frames can still be mixed: looked at again
    // until one window shows the flip (an unmirrored picture never does).
    let mirrored = await darkSides(viewers[0].page);
    for (let attempt = 0; attempt < 8 && !movesOn(mirrored, "right", "left"); attempt += 1) mirrored = await darkSides(viewers[0].page);
    assert.ok(movesOn(mirrored, "right", "left"), `mirrored picture ${JSON.stringify(mirrored)}`);
    // The new (canvas) track got the limits too.
    await cameraBitratesAre(4_000_000);

    // The device goes away: the camera is off for everybody.
    await alex.page.evaluate(() => {
      const sent = document.querySelector('video[aria-label="Камера Алекс"]').srcObject;
      const raw = [...document.querySelectorAll("video")].find((video) => video.srcObject && video.srcObject !== sent);
      raw.srcObject.getVideoTracks()[0].dispatchEvent(new Event("ended"));
    });
    await alex.page.getByRole("button", { name: "Камера", pressed: false }).waitFor();
    for (const viewer of viewers) {
      await viewer.page.locator('video[aria-label="Камера Алекс"]').waitFor({ state: "detached" });
      assert.equal(await viewer.page.getByText("Камера включена").count(), 0);
    }
    for (const { client } of [alex, ...viewers]) assert.deepEqual(client.problems, []);
    await leaveAll([alex, ...viewers]);
  });

  test("a refused microphone joins muted; a failure midway switches changed connections back", { timeout: 150_000 }, async () => {
    const speakers = [await person("Боря"), await person("Вера")];
    for (const one of speakers) await join(one.page);
    const refusing = await person("Тихий", {
      initScript: () => {
        const original = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
        window.__refuseMicrophone = true;
        navigator.mediaDevices.getUserMedia = (constraints) =>
          constraints?.audio && window.__refuseMicrophone
            ? Promise.reject(new DOMException("refused", "NotAllowedError"))
            : original(constraints);
      },
    });
    const { page } = refusing;
    await join(page);
    await page.getByText("Микрофон не разрешён").waitFor();
    await page.getByRole("button", { name: "Включить" }).waitFor();
    for (const speaker of speakers) await speaker.page.locator('.participant-card:has-text("Тихий")').getByText("Микрофон выключен").waitFor();
    // Still hears the others.
    await assertHears(page, "Боря");

    await page.waitForFunction(() => window.__connections.filter((c) => c.connectionState === "connected").length === 2);
    // The second connection refuses the new track.
    await page.evaluate(() => {
      window.__refuseMicrophone = false;
      const replace = RTCRtpSender.prototype.replaceTrack;
      let calls = 0;
      RTCRtpSender.prototype.replaceTrack = function (track) {
        if (track && track.kind === "audio") {
          calls += 1;
          if (calls === 2) return Promise.reject(new Error("отказ отправителя"));
        }
        return replace.call(this, track);
      };
    });
    await page.getByRole("button", { name: "Включить" }).click();
    await page.getByText("Не удалось включить микрофон: отказ отправителя").waitFor();
    const audio = await page.evaluate(() =>
      window.__connections
        .filter((c) => c.connectionState !== "closed")
        .map((c) => ({ direction: c.getTransceivers()[0].direction, track: c.getTransceivers()[0].sender.track })),
    );
    assert.deepEqual(audio, [
      { direction: "recvonly", track: null },
      { direction: "recvonly", track: null },
    ]);
    assert.equal(await page.getByRole("button", { name: "Включить" }).count(), 1);

    await leaveAll([refusing, ...speakers]);
  });
});
