// A long call as people have it: three people in one room of the development
// voice server (each in a Chromium of its own with fake devices, one with the
// camera on), chatting steadily past the chat's 200-line cap; halfway one
// leaves and joins again, later the camera restarts. After a warm-up it prints
// one line per figure: heap, DOM nodes and renderer memory growth per hour
// (least-squares slopes over samples taken through the measured time),
// the longest main-thread stall, and whether audio flowed in every direction
// throughout. Usage: node tests/soak.mjs MINUTES (scripts/soak builds first).
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { cpus, loadavg, tmpdir } from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { inboundAudioBytes } from "../../tests/support/media-probes.mjs";
import { devServerArgs, openBrowser, openOnline, SMALL_CAMERA, startAssetServer, startDevServer } from "./browser/harness.mjs";
import { recordConnections } from "../../tests/support/page-scripts.mjs";

const minutes = Number(process.argv[2]);
if (!Number.isFinite(minutes) || minutes < 3) {
  console.error("usage: node tests/soak.mjs MINUTES (at least 3)");
  process.exit(2);
}

const TOTAL_MS = minutes * 60_000;
// The chat fills (200 lines at two a second) within the warm-up.
const WARM_UP_MS = Math.min(Math.max(120_000, TOTAL_MS * 0.15), TOTAL_MS / 2);
const CHAT_EVERY_MS = 1_500; // per person: two messages a second in the room
const AUDIO_CHECK_EVERY_MS = 20_000;
// Audio checks right after a rejoin or a camera restart wait for the new connections.
const SETTLE_MS = 15_000;
const NAMES = ["Алекс", "Боря", "Вера"];
// Steps of the call (joining, a camera starting) on a machine that other work keeps busy.
const STEP_MS = 120_000;

const log = (line) => console.error(`[soak ${new Date().toISOString().slice(11, 19)}] ${line}`);

/** Page probes: the longest long task and the longest gap between animation frames, since the last reset. */
function installStallProbes() {
  // Each longest stall with its wall-clock time, to tell what it came with.
  const probe = { longTask: 0, longTaskAt: 0, frameGap: 0, frameGapAt: 0, last: 0, since: 0 };
  Object.defineProperty(window, "__soakStalls", {
    value: {
      read: () => ({ longTask: probe.longTask, longTaskAt: probe.longTaskAt, frameGap: probe.frameGap, frameGapAt: probe.frameGapAt }),
      reset() {
        Object.assign(probe, { longTask: 0, longTaskAt: 0, frameGap: 0, frameGapAt: 0, last: 0, since: performance.now() });
      },
    },
  });
  try {
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) {
        // Entries may arrive after a reset for a task that ran before it.
        if (entry.startTime < probe.since || entry.duration <= probe.longTask) continue;
        probe.longTask = entry.duration;
        probe.longTaskAt = performance.timeOrigin + entry.startTime;
      }
    }).observe({ type: "longtask" });
  } catch {
    // No long-task timing in this browser: the frame gaps still tell.
  }
  const frame = (now) => {
    if (probe.last && now - probe.last > probe.frameGap) {
      probe.frameGap = now - probe.last;
      probe.frameGapAt = performance.timeOrigin + probe.last;
    }
    probe.last = now;
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
}

function storeSettings(stored) {
  try {
    for (const [key, value] of Object.entries(stored)) localStorage.setItem(key, value);
  } catch {
    // about:blank has no storage of its own.
  }
}

async function openPerson(voice, assets, name, stored) {
  const browser = await openBrowser({ args: [...devServerArgs(voice.spki), "--autoplay-policy=no-user-gesture-required"] });
  await browser.context.addInitScript(installStallProbes);
  await browser.context.addInitScript(recordConnections);
  if (stored) await browser.context.addInitScript(storeSettings, stored);
  const page = await openOnline(browser, `${assets.url}/`, name);
  const cdp = await browser.context.newCDPSession(page);
  await cdp.send("Performance.enable");
  const browserCdp = await browser.context.browser().newBrowserCDPSession();
  return { name, browser, page, cdp, browserCdp };
}

async function joinRoom(page) {
  await page.getByRole("button", { name: "Войти в «Общий»" }).click({ timeout: STEP_MS });
  await page.locator(".room-stage").waitFor({ timeout: STEP_MS });
}

async function startCamera(person) {
  await person.page.getByRole("button", { name: "Камера", exact: true }).dispatchEvent("click", {}, { timeout: STEP_MS });
  await person.page.locator(`video[aria-label="Камера ${person.name}"]`).waitFor({ timeout: STEP_MS });
}

/** Heap after a full collection, live DOM nodes and the renderer processes' memory. */
async function memoryOf(person) {
  await person.cdp.send("HeapProfiler.collectGarbage");
  const { usedSize } = await person.cdp.send("Runtime.getHeapUsage");
  const { metrics } = await person.cdp.send("Performance.getMetrics");
  const nodes = metrics.find((metric) => metric.name === "Nodes")?.value ?? 0;
  const { processInfo } = await person.browserCdp.send("SystemInfo.getProcessInfo");
  let renderer = 0;
  for (const { type, id } of processInfo) {
    if (type !== "renderer") continue;
    try {
      const rollup = await readFile(`/proc/${id}/smaps_rollup`, "utf8");
      renderer += Number(/^Pss:\s+(\d+) kB/m.exec(rollup)?.[1] ?? 0) * 1024;
    } catch {
      // The process ended meanwhile.
    }
  }
  // Nodes in the document itself: the rest of the count is held by script or the engine.
  const attached = await person.page.evaluate(() => {
    let count = 0;
    const walker = document.createTreeWalker(document, NodeFilter.SHOW_ALL);
    while (walker.nextNode()) count += 1;
    return count;
  });
  return { heap: usedSize, nodes, attached, renderer };
}

/** Least-squares slope of `value` over `at` (milliseconds), per hour. */
function slopePerHour(points) {
  const n = points.length;
  const meanAt = points.reduce((sum, point) => sum + point.at, 0) / n;
  const meanValue = points.reduce((sum, point) => sum + point.value, 0) / n;
  let numerator = 0;
  let denominator = 0;
  for (const { at, value } of points) {
    numerator += (at - meanAt) * (value - meanValue);
    denominator += (at - meanAt) ** 2;
  }
  return denominator ? (numerator / denominator) * 3_600_000 : 0;
}

async function main() {
  const profile = await mkdtemp(path.join(tmpdir(), "qm-soak-"));
  const voice = await startDevServer({ profile });
  const assets = await startAssetServer(voice.origin);
  const people = [];
  // Stops the background loops, and ends their waits at once.
  const stopping = new AbortController();
  const halt = () => stopping.abort();
  const stopped = () => stopping.signal.aborted;
  const pause = (ms) => sleep(ms, undefined, { signal: stopping.signal }).catch(() => undefined);
  const background = [];
  try {
    for (const [index, name] of NAMES.entries()) people.push(await openPerson(voice, assets, name, index === 0 ? SMALL_CAMERA : undefined));
    for (const { page } of people) await joinRoom(page);
    const [cameraPerson, , rejoiner] = people;
    await startCamera(cameraPerson);
    log(`three people in the room, ${cameraPerson.name} with the camera on`);

    const started = Date.now();
    // The machine's load, to read the stalls against: other work shares the cores.
    const loads = [];
    const loadTimer = setInterval(() => loads.push(loadavg()[0]), 10_000);
    background.push(new Promise((resolve) => {
      const check = setInterval(() => {
        if (!stopped()) return;
        clearInterval(check);
        clearInterval(loadTimer);
        resolve();
      }, 500);
    }));
    let settledAt = started + SETTLE_MS;
    const unsettle = () => (settledAt = Date.now() + SETTLE_MS);

    // Steady chat from everyone, through the chat box as a person types.
    let said = 0;
    const counts = new Map(people.map(({ name }) => [name, 0]));
    for (const [index, person] of people.entries()) {
      background.push(
        (async () => {
          await sleep((index * CHAT_EVERY_MS) / people.length);
          while (!stopped()) {
            const next = Date.now() + CHAT_EVERY_MS;
            try {
              const input = person.page.getByRole("textbox", { name: "Сообщение" });
              if (await input.count()) {
                said += 1;
                await input.fill(`${person.name}: сообщение ${said} — как слышно? Всё хорошо, продолжаем разговор.`);
                await input.press("Enter");
                counts.set(person.name, counts.get(person.name) + 1);
              }
            } catch (error) {
              if (!stopped()) log(`${person.name} could not chat: ${error.message.split("\n")[0]}`);
            }
            await pause(Math.max(0, next - Date.now()));
          }
        })(),
      );
    }

    // Audio in every direction: each page's open connections keep receiving audio.
    const audio = { checks: 0, failures: [] };
    let lastBytes = new Map();
    let lastAt = 0;
    background.push(
      (async () => {
        while (!stopped()) {
          await pause(AUDIO_CHECK_EVERY_MS);
          if (stopped()) break;
          const now = new Map();
          for (const person of people) {
            const bytes = await person.page.evaluate(inboundAudioBytes).catch(() => null);
            const players = await person.page.locator('audio[data-audio-kind="voice"]').count().catch(() => 0);
            now.set(person.name, { bytes, players });
          }
          // Both looks fall after the last rejoin or camera restart has settled.
          if (lastAt >= settledAt) {
            audio.checks += 1;
            for (const person of people) {
              const { bytes, players } = now.get(person.name);
              const before = lastBytes.get(person.name)?.bytes;
              const flowing = bytes && bytes.length === people.length - 1 && players === people.length - 1 && before?.length === bytes.length && bytes.every((count, index) => count > before[index]);
              if (!flowing) audio.failures.push(`${Math.round((Date.now() - started) / 1000)} s ${person.name}: ${JSON.stringify({ before, bytes, players })}`);
            }
          }
          lastBytes = now;
          lastAt = Date.now();
        }
      })(),
    );

    // Warm-up: at least its time, and until every chat is full.
    await sleep(WARM_UP_MS);
    for (const { page } of people) {
      await page.waitForFunction(() => document.querySelectorAll(".chat-message").length >= 200, null, { timeout: TOTAL_MS, polling: 1_000 });
    }
    const lines = await people[0].page.locator(".chat-message").count();
    log(`warm-up over: ${said} messages sent, ${lines} lines shown`);
    // Memory is sampled through the measured time: a slope tells a steady growth from one step.
    const samples = people.map(() => []);
    const sample = async () => {
      const at = Date.now();
      const figures = [];
      for (const [index, person] of people.entries()) {
        const memory = await memoryOf(person);
        samples[index].push({ at, ...memory });
        figures.push(`${person.name} heap ${(memory.heap / 1048576).toFixed(1)} MB, nodes ${memory.nodes} (in the document ${memory.attached}), renderer ${(memory.renderer / 1048576).toFixed(0)} MB`);
      }
      log(`sample: ${figures.join("; ")}`);
    };
    await sample();
    for (const { page } of people) await page.evaluate(() => window.__soakStalls.reset());
    const measuredFrom = Date.now();
    const sampleEvery = Math.max(60_000, (TOTAL_MS - WARM_UP_MS) / 30);
    background.push(
      (async () => {
        while (!stopped()) {
          await pause(sampleEvery);
          if (!stopped()) await sample().catch((error) => log(`no sample: ${error.message.split("\n")[0]}`));
        }
      })(),
    );

    // The measured part keeps its share of the run however long the chat took to fill.
    const rest = TOTAL_MS - WARM_UP_MS;
    // Halfway through the measured time: one person leaves and joins again.
    await sleep(rest * 0.4);
    const events = [];
    const mark = (what) => {
      events.push(`${what} at ${Math.round((Date.now() - measuredFrom) / 1000)} s`);
      log(what);
    };
    mark(`${rejoiner.name} leaves and joins again`);
    await rejoiner.page.getByRole("button", { name: "Выйти" }).dispatchEvent("click", {}, { timeout: STEP_MS });
    await rejoiner.page.locator(".welcome-stage").waitFor({ timeout: STEP_MS });
    unsettle();
    await sleep(3_000);
    await joinRoom(rejoiner.page);
    unsettle();
    // Later: the camera restarts.
    await sleep(rest * 0.25);
    mark(`${cameraPerson.name} restarts the camera`);
    // In a full room the control bar may not hold still for two frames: the button is pressed where it is.
    await cameraPerson.page.getByRole("button", { name: "Камера выкл.", exact: true }).dispatchEvent("click", {}, { timeout: STEP_MS });
    await cameraPerson.page.getByRole("button", { name: "Камера", exact: true, pressed: false }).waitFor({ timeout: STEP_MS });
    unsettle();
    await sleep(2_000);
    await startCamera(cameraPerson);
    unsettle();
    await sleep(Math.max(0, measuredFrom + rest - Date.now()));

    const stalls = [];
    for (const { page } of people) stalls.push(await page.evaluate(() => window.__soakStalls.read()));
    halt();
    await Promise.all(background);
    await sample();

    const perHour = (key, scale) =>
      people.map((person, index) => ({ name: person.name, value: slopePerHour(samples[index].map((point) => ({ at: point.at, value: point[key] / scale }))) }));
    const figure = (label, rows, unit, digits = 1) => {
      const worst = rows.reduce((a, b) => (b.value > a.value ? b : a));
      console.log(`${label}: ${worst.value.toFixed(digits)} ${unit} (${rows.map((row) => `${row.name} ${row.value.toFixed(digits)}`).join(", ")})`);
    };
    console.log(`soak_minutes: ${minutes} (warm-up ${Math.round((measuredFrom - started) / 1000)} s, measured ${Math.round((Date.now() - measuredFrom) / 1000)} s, ${said} chat messages, ${[...counts].map(([name, count]) => `${name} ${count}`).join(", ")})`);
    figure("soak_heap_growth_mb_per_hour_after_warm_up", perHour("heap", 1024 * 1024), "MB/h", 2);
    figure("soak_dom_nodes_growth_per_hour_after_warm_up", perHour("nodes", 1), "nodes/h", 0);
    figure("soak_document_nodes_growth_per_hour_after_warm_up", perHour("attached", 1), "nodes/h", 0);
    figure("soak_renderer_memory_growth_mb_per_hour_after_warm_up", perHour("renderer", 1024 * 1024), "MB/h", 1);
    const stallRows = people.map((person, index) => ({ name: person.name, value: Math.max(stalls[index].frameGap, stalls[index].longTask), ...stalls[index] }));
    const worstStall = stallRows.reduce((a, b) => (b.value > a.value ? b : a));
    const second = (at) => (at ? `${Math.round((at - measuredFrom) / 1000)} s` : "-");
    console.log(
      `soak_longest_main_thread_stall_ms: ${Math.round(worstStall.value)} ms (${stallRows
        .map((row) => `${row.name} frame gap ${Math.round(row.frameGap)} at ${second(row.frameGapAt)}, long task ${Math.round(row.longTask)} at ${second(row.longTaskAt)}`)
        .join("; ")}; ${events.join(", ")}; load average up to ${Math.max(0, ...loads).toFixed(1)} on ${cpus().length} cores)`,
    );
    console.log(
      `soak_audio_every_direction_throughout: ${audio.failures.length === 0 && audio.checks > 0 ? "yes" : "no"} (${audio.checks - audio.failures.length} of ${audio.checks} checks of all three pages passed${audio.failures.length ? `; ${audio.failures.slice(0, 3).join("; ")}` : ""})`,
    );
    for (const person of people) if (person.browser.problems.length) log(`${person.name} page problems: ${person.browser.problems.slice(0, 5).join("; ")}`);
  } finally {
    halt();
    await Promise.allSettled(background);
    for (const person of people) await person.browser.close().catch(() => undefined);
    await assets.close();
    await voice.close();
    await rm(profile, { recursive: true, force: true });
  }
}

await main();
