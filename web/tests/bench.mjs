// Size of the shipped scripts (the entry with its static imports, which load
// before "desktop_ready", and every chunk) and of the style sheet, the time from navigation start
// to "desktop_ready" (median of 5 loads in headless Chromium through the local
// asset host), and the peer-to-peer mesh against the development voice server:
// the time from the join click to the first audio packet on the other side
// (median of 5 joins) and the CPU of a four-person audio-only mesh per page,
// next to the same four browsers running a bare WebRTC audio mesh
// (tests/bench/bare-mesh.html), whose pair join gives the floor of the join
// time, so the client's own share of both can be read off.
// The chat figures: the main-thread CPU time that one received chat message
// and one keystroke in the chat box cost a page in a room, with about 10 and
// with 200 lines shown, next to the same keystroke in a bare input (the
// browser's own editing); `node tests/bench.mjs chat` prints only these.
// The media-server path against the test media server of tools/media-server:
// the same join-to-first-audio time, beside the mesh's, and the CPU per page
// of an eight-person audio-only room, beside the four-person mesh's. Eight
// Chromium pages do not fit on a two-core machine, so the room holds three
// client pages (the ones measured) and five light participants that publish a
// generated voice through @livekit/rtc-node (tools/media-server/test/voices.mjs),
// each also in the voice server's room as a Socket.IO client.
import { spawn } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";
import { io } from "socket.io-client";
import { threadCpu, threadCpuBetween } from "../../tests/support/thread-cpu.mjs";
import { devServerArgs, openBrowser, openOnline, startAssetServer, startDevServer } from "./browser/harness.mjs";
import { MEDIA_API_KEY, startGrantingVoiceServer } from "./browser/sfu-harness.mjs";
import { createCertificate } from "../../tools/dev-server/lib/cert.mjs";
import { startMediaServer } from "../../tools/media-server/lib/server.mjs";

const RUNS = 5;
const JOINS = 5;
const CPU_WARM_UP_MS = 3_000;
const CPU_WINDOW_MS = 10_000;
const MESH_SIZE = 4;
const SFU_SIZE = 8;
const SFU_CLIENT_PAGES = 3;
const VOICES = fileURLToPath(new URL("../../tools/media-server/test/voices.mjs", import.meta.url));

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const mean = (values) => values.reduce((a, b) => a + b, 0) / values.length;

const sum = (values) => values.reduce((a, b) => a + b, 0);

/**
 * Every script chunk reachable from the entry bundle, with its size and whether
 * it loads before "desktop_ready": the entry and what it imports statically
 * (transitively) do; a chunk reached only through a dynamic import() does not.
 */
async function scriptChunks(entryUrl) {
  const chunks = new Map();
  const visit = async (url, entry) => {
    const known = chunks.get(url);
    if (known && (known.entry || !entry)) return;
    const text = known?.text ?? (await (await fetch(url)).text());
    chunks.set(url, { url, text, entry, bytes: Buffer.byteLength(text) });
    const statics = [...text.matchAll(/(?:^|[;}\s])(?:import|export)\s*(?:[\w$*{}\s,]*?from\s*)?["'`](\.{1,2}\/[^"'`]+\.js)["'`]/g)].map((m) => m[1]);
    const dynamics = [...text.matchAll(/\bimport\(\s*["'`](\.{1,2}\/[^"'`]+\.js)["'`]\s*\)/g)].map((m) => m[1]);
    for (const target of statics) await visit(new URL(target, url).href, entry);
    for (const target of dynamics) await visit(new URL(target, url).href, false);
  };
  await visit(entryUrl, true);
  return [...chunks.values()];
}

async function bootFigures() {
  const server = await startAssetServer();
  const browser = await openBrowser();
  try {
    const page = await browser.newPage();
    await page.goto(`${server.url}/`);
    const assets = await page.evaluate(() => ({
      script: document.querySelector('script[type="module"][src]').src,
      style: document.querySelector('link[rel="stylesheet"][href*="/assets/"]').href,
    }));
    const size = async (url) => (await (await fetch(url)).arrayBuffer()).byteLength;
    const scripts = await scriptChunks(assets.script);
    const entryBytes = sum(scripts.filter((chunk) => chunk.entry).map((chunk) => chunk.bytes));
    const jsBytes = sum(scripts.map((chunk) => chunk.bytes));
    const cssBytes = await size(assets.style);

    await browser.context.addInitScript(() => {
      const postMessage = window.ipc.postMessage;
      window.ipc.postMessage = (message) => {
        if (message.includes("desktop_ready")) window.__benchReadyAt = performance.now();
        postMessage(message);
      };
    });
    const times = [];
    for (let run = 0; run < RUNS; run += 1) {
      const fresh = await browser.context.newPage();
      await fresh.goto(`${server.url}/`);
      await fresh.waitForFunction(() => typeof window.__benchReadyAt === "number");
      times.push(await fresh.evaluate(() => window.__benchReadyAt));
      await fresh.close();
    }
    console.log(`web_entry_js_bytes: ${entryBytes} bytes`);
    console.log(`web_js_bytes: ${jsBytes} bytes`);
    console.log(`web_css_bytes: ${cssBytes} bytes`);
    console.log(`web_boot_to_desktop_ready_ms: ${Math.round(median(times))} ms`);
  } finally {
    await browser.close();
    await server.close();
  }
}

// ---------------------------------------------------------------------------
// Mesh figures.

/**
 * Notes the wall-clock time of the first received audio packet (the remote track
 * unmutes) and of the steps before it, each the first of its kind since
 * `window.__joinSteps` was last emptied: the microphone opened, an offer and an
 * answer set on either side, the connection up.
 */
function markFirstAudio() {
  const Original = window.RTCPeerConnection;
  window.__firstAudioAt = null;
  window.__joinSteps = {};
  const step = (name) => (window.__joinSteps[name] ??= Date.now());
  const media = navigator.mediaDevices;
  const getUserMedia = media?.getUserMedia?.bind(media);
  if (getUserMedia) {
    media.getUserMedia = async (...args) => {
      const stream = await getUserMedia(...args);
      if (stream.getAudioTracks().length) step("microphone");
      return stream;
    };
  }
  const setLocal = Original.prototype.setLocalDescription;
  const setRemote = Original.prototype.setRemoteDescription;
  window.RTCPeerConnection = class extends Original {
    constructor(...args) {
      super(...args);
      this.addEventListener("track", ({ track }) => {
        if (track.kind !== "audio") return;
        const mark = () => (window.__firstAudioAt ??= Date.now());
        if (!track.muted) mark();
        track.addEventListener("unmute", mark, { once: true });
      });
      this.addEventListener("connectionstatechange", () => {
        if (this.connectionState === "connected") step("connected");
      });
    }

    async setLocalDescription(...args) {
      const done = await setLocal.apply(this, args);
      step(`local ${this.localDescription?.type}`);
      return done;
    }

    async setRemoteDescription(...args) {
      const done = await setRemote.apply(this, args);
      step(`remote ${this.remoteDescription?.type}`);
      return done;
    }
  };
}

/** The join's steps in the order they happen, for the breakdown line. */
const JOIN_STEPS = [
  ["microphone", "microphone"],
  ["offer made", "local offer"],
  ["offer taken", "remote offer"],
  ["answer made", "local answer"],
  ["answer taken", "remote answer"],
  ["connected", "connected"],
];

const meshBrowserArgs = (spki) => [...devServerArgs(spki), "--autoplay-policy=no-user-gesture-required"];

// Playwright gives each browser a profile of its own that it does not report;
// a marker switch (ignored by Chromium) names a browser's processes instead.
let browsersLaunched = 0;
const benchMarker = () => `--qm-bench-browser=${process.pid}.${(browsersLaunched += 1)}.`;

async function person(voice, assets, name) {
  const marker = benchMarker();
  const browser = await openBrowser({ args: [...meshBrowserArgs(voice.spki), marker] });
  browser.marker = marker;
  await browser.context.addInitScript(markFirstAudio);
  const page = await openOnline(browser, `${assets.url}/`, name);
  return { browser, page };
}

const joinButton = (page) => page.getByRole("button", { name: "Войти в «Общий»" });
// The timed join presses the button the way the bare pair calls its page: at once,
// without the driver's wait for the button to hold still over two frames.
const pressJoin = (page) => joinButton(page).dispatchEvent("click");

/**
 * Median over JOINS runs of the time from `join()` to the first audio packet on
 * `listener` (a page with markFirstAudio); `leave()` undoes each join. `pages`
 * (both sides) give the medians of the steps before it, from the join.
 */
async function joinToFirstAudioMs(pages, listener, join, leave) {
  const delays = [];
  const stepDelays = new Map(JOIN_STEPS.map(([label]) => [label, []]));
  for (let run = 0; run < JOINS; run += 1) {
    for (const page of pages) await page.evaluate(() => (window.__joinSteps = {}));
    await listener.evaluate(() => (window.__firstAudioAt = null));
    const startedAt = Date.now();
    await join();
    await listener.waitForFunction(() => window.__firstAudioAt !== null, null, { timeout: 30_000 });
    delays.push((await listener.evaluate(() => window.__firstAudioAt)) - startedAt);
    const seen = await Promise.all(pages.map((page) => page.evaluate(() => window.__joinSteps)));
    for (const [label, key] of JOIN_STEPS) {
      const times = seen.map((steps) => steps[key]).filter((at) => at !== undefined);
      if (times.length) stepDelays.get(label).push(Math.min(...times) - startedAt);
    }
    await leave();
  }
  const steps = JOIN_STEPS.filter(([label]) => stepDelays.get(label).length === JOINS)
    .map(([label]) => `${label} ${Math.round(median(stepDelays.get(label)))}`)
    .join(", ");
  // The first join of a page also creates its first audio contexts and formats: told apart.
  return { joinMs: Math.round(median(delays)), firstJoinMs: delays[0], steps };
}

/**
 * CPU seconds of a browser's process tree (the process whose command line has
 * `marker`, by default the one that owns the profile, and its descendants), in
 * all and per thread (threadCpu's reading).
 */
function cpuSeconds(profile, marker = `--user-data-dir=${profile}`) {
  const ticks = Number(process.env.CLK_TCK ?? 100);
  const processes = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      const cmdline = readFileSync(`/proc/${entry}/cmdline`, "utf8");
      processes.push({ pid: Number(entry), ppid: Number(fields[1]), cpu: (Number(fields[11]) + Number(fields[12])) / ticks, cmdline });
    } catch {
      // The process ended meanwhile.
    }
  }
  const roots = processes.filter((p) => p.cmdline.includes(marker)).map((p) => p.pid);
  const tree = new Set(roots);
  let grew = true;
  while (grew) {
    grew = false;
    for (const p of processes) if (!tree.has(p.pid) && tree.has(p.ppid)) tree.add(p.pid), (grew = true);
  }
  const members = processes.filter((p) => tree.has(p.pid));
  return { total: members.reduce((sum, p) => sum + p.cpu, 0), threads: threadCpu(members.map(({ pid }) => pid)) };
}

/**
 * Each browser's CPU over the window after a warm-up, in percent of one core,
 * and the mean page's per thread name.
 */
async function cpuShares(browsers) {
  await sleep(CPU_WARM_UP_MS);
  const before = browsers.map(({ profile, marker }) => cpuSeconds(profile, marker));
  const started = Date.now();
  await sleep(CPU_WINDOW_MS);
  const elapsed = (Date.now() - started) / 1000;
  const after = browsers.map(({ profile, marker }) => cpuSeconds(profile, marker));
  const threads = new Map();
  after.forEach(({ threads: now }, index) => {
    for (const [name, seconds] of threadCpuBetween(before[index].threads, now)) {
      threads.set(name, (threads.get(name) ?? 0) + (seconds / elapsed / browsers.length) * 100);
    }
  });
  return { shares: after.map(({ total }, index) => ((total - before[index].total) / elapsed) * 100), threads };
}

/**
 * "renderer/AudioOutputDevi +2.10, …": the thread names whose mean share per page
 * differs most between `ours` and `bare`, by that difference.
 */
function threadDifferences(ours, bare, count = 10) {
  const names = new Set([...ours.keys(), ...bare.keys()]);
  return [...names]
    .map((name) => [name, (ours.get(name) ?? 0) - (bare.get(name) ?? 0)])
    .sort((a, b) => Math.abs(b[1]) - Math.abs(a[1]))
    .slice(0, count)
    .map(([name, difference]) => `${name} ${difference >= 0 ? "+" : ""}${difference.toFixed(2)}`)
    .join(", ");
}

async function meshFigures() {
  const profile = await mkdtemp(path.join(tmpdir(), "qm-bench-voice-"));
  const voice = await startDevServer({ profile });
  const assets = await startAssetServer(voice.origin);
  const people = [];
  try {
    const host = await person(voice, assets, "Хост");
    const guest = await person(voice, assets, "Гость");
    people.push(host, guest);
    await joinButton(host.page).click();
    await host.page.locator(".room-stage").waitFor();

    const { joinMs, firstJoinMs, steps: joinSteps } = await joinToFirstAudioMs([host.page, guest.page], host.page, () => pressJoin(guest.page), async () => {
      await guest.page.getByRole("button", { name: "Выйти" }).click();
      await guest.page.locator(".welcome-stage").waitFor();
    });

    // Four people, audio only: CPU per page over a quiet window once everyone hears everyone.
    people.push(await person(voice, assets, "Третий"), await person(voice, assets, "Четвёртый"));
    for (const { page } of people.slice(1)) {
      await joinButton(page).click();
      await page.locator(".room-stage").waitFor();
    }
    for (const { page } of people) {
      await page.waitForFunction(() => document.querySelectorAll('audio[data-audio-kind="voice"]').length === 3, null, { timeout: 30_000 });
    }
    return { spki: voice.spki, joinMs, firstJoinMs, joinSteps, ...(await cpuShares(people.map(({ browser }) => browser))) };
  } finally {
    for (const { browser } of people) await browser.close().catch(() => undefined);
    await assets.close();
    await voice.close();
    await rm(profile, { recursive: true, force: true });
  }
}

const BARE_MESH_PAGE = fileURLToPath(new URL("./bench/bare-mesh.html", import.meta.url));

/** Serves the bare mesh page on loopback, a secure context for getUserMedia. */
async function serveBareMeshPage() {
  const html = await readFile(BARE_MESH_PAGE);
  const server = createServer((request, response) => {
    response.writeHead(200, { "content-type": "text/html; charset=utf-8" });
    response.end(html);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((done) => server.close(done)) };
}

/** Resolves once every page plays three remote streams whose received audio keeps growing. */
async function waitUntilEveryoneHears(pages) {
  const deadline = Date.now() + 30_000;
  let earlier = await Promise.all(pages.map((page) => page.evaluate(() => window.listening())));
  for (;;) {
    await sleep(1_000);
    const now = await Promise.all(pages.map((page) => page.evaluate(() => window.listening())));
    const hearing = now.every(
      ({ bytes, playing }, index) =>
        playing === MESH_SIZE - 1 && bytes.length === MESH_SIZE - 1 && bytes.every((count, peer) => count > earlier[index].bytes[peer]),
    );
    if (hearing) return;
    if (Date.now() > deadline) throw new Error(`bare mesh never carried audio both ways: ${JSON.stringify(now)}`);
    earlier = now;
  }
}

/**
 * The same figures for four browsers, launched like the client's, with a bare
 * WebRTC audio mesh: the join-to-first-audio time of a pair (the joiner opens
 * its microphone, offers with every candidate gathered, the other answers) and
 * the CPU per browser of the four-person mesh.
 */
async function bareMeshFigures(spki) {
  const server = await serveBareMeshPage();
  const browsers = [];
  try {
    const pages = [];
    for (let index = 0; index < MESH_SIZE; index += 1) {
      const marker = benchMarker();
      const browser = await openBrowser({ args: [...meshBrowserArgs(spki), marker] });
      browser.marker = marker;
      browsers.push(browser);
      await browser.context.addInitScript(markFirstAudio);
      const page = await browser.newPage();
      await page.goto(server.url);
      pages.push(page);
    }
    const [host, guest] = pages;
    const { joinMs, firstJoinMs, steps: joinSteps } = await joinToFirstAudioMs([host, guest], host, async () => {
      const offer = await guest.evaluate(() => window.offerTo(0));
      const answer = await host.evaluate((description) => window.answerTo(1, description), offer);
      await guest.evaluate((description) => window.acceptAnswer(0, description), answer);
    }, () => Promise.all([host.evaluate(() => window.hangUp()), guest.evaluate(() => window.hangUp())]));

    for (let a = 0; a < MESH_SIZE; a += 1) {
      for (let b = a + 1; b < MESH_SIZE; b += 1) {
        const offer = await pages[a].evaluate((peer) => window.offerTo(peer), b);
        const answer = await pages[b].evaluate(([peer, description]) => window.answerTo(peer, description), [a, offer]);
        await pages[a].evaluate(([peer, description]) => window.acceptAnswer(peer, description), [b, answer]);
      }
    }
    await waitUntilEveryoneHears(pages);
    for (const { problems } of browsers) if (problems.length > 0) throw new Error(`bare mesh page failed: ${problems.join("; ")}`);
    return { joinMs, firstJoinMs, joinSteps, ...(await cpuShares(browsers)) };
  } finally {
    for (const browser of browsers) await browser.close().catch(() => undefined);
    await server.close();
  }
}

// ---------------------------------------------------------------------------
// Chat figures.

const CHAT_SAMPLES = 15;
const CHAT_GAP_MS = 400;
const CHAT_SENDERS = 4;
// The server lets one person send 10 messages at once, then one every 500 ms.
const CHAT_SEND_GAP_MS = 520;

/** A chat participant outside the browser: a plain Socket.IO client in the room. */
async function chatSender(origin, name) {
  const socket = io(origin, { transports: ["websocket"], rejectUnauthorized: false, reconnection: false });
  await new Promise((resolve, reject) => {
    socket.once("connect", resolve);
    socket.once("connect_error", reject);
  });
  const answer = await socket.timeout(10_000).emitWithAck("room:join", { name, roomId: "general", muted: true, mediaProtocol: "sfu-v1" });
  if (!answer?.ok) throw new Error(`${name} could not join: ${JSON.stringify(answer)}`);
  let sentAt = 0;
  return {
    async send(text) {
      const wait = sentAt + CHAT_SEND_GAP_MS - Date.now();
      if (wait > 0) await sleep(wait);
      sentAt = Date.now();
      socket.emit("chat:send", { text });
    },
    close: () => socket.close(),
  };
}

const TOP_LEVEL_TASKS = new Set(["RunTask", "ThreadControllerImpl::RunTask"]);
// The engine's rendering steps inside those tasks; the rest is script and its own work.
const RENDER_STEPS = {
  style: new Set(["UpdateLayoutTree", "RecalculateStyles"]),
  layout: new Set(["Layout"]),
  paint: new Set(["PrePaint", "Paint", "Layerize", "UpdateLayer", "UpdateLayerTree", "CompositeLayers", "Commit"]),
};

/**
 * CPU time of the page's main thread (its top-level tasks, from a DevTools
 * trace) while `during` runs, in ms, with the style, layout and paint steps
 * within it. Thread time, not wall time: other work on a busy machine does not
 * count.
 */
async function mainThreadCpuMs(cdp, during, { detailed = false } = {}) {
  const events = [];
  const collect = ({ value }) => events.push(...value);
  cdp.on("Tracing.dataCollected", collect);
  const complete = new Promise((resolve) => cdp.once("Tracing.tracingComplete", resolve));
  await cdp.send("Tracing.start", {
    // The timeline's events cost time of their own: asked for only when the steps are.
    traceConfig: { includedCategories: detailed ? ["toplevel", "devtools.timeline", "__metadata"] : ["toplevel", "__metadata"] },
    transferMode: "ReportEvents",
  });
  await during();
  await cdp.send("Tracing.end");
  await complete;
  cdp.off("Tracing.dataCollected", collect);
  const main = new Set(
    events.filter((event) => event.ph === "M" && event.name === "thread_name" && event.args?.name === "CrRendererMain").map((event) => `${event.pid}:${event.tid}`),
  );
  const onMain = events.filter((event) => event.ph === "X" && main.has(`${event.pid}:${event.tid}`));
  const sum = (names) => onMain.filter((event) => names.has(event.name)).reduce((total, event) => total + (event.tdur ?? event.dur ?? 0) / 1000, 0);
  const total = sum(TOP_LEVEL_TASKS);
  // A step inside another step (the engine nests some of them, differently across
  // versions) is counted once, in the outer one.
  const stepOf = new Map(Object.entries(RENDER_STEPS).flatMap(([step, names]) => [...names].map((name) => [name, step])));
  const steps = Object.fromEntries(Object.keys(RENDER_STEPS).map((step) => [step, 0]));
  let outerEnd = -Infinity;
  for (const event of onMain.filter((candidate) => stepOf.has(candidate.name)).sort((a, b) => a.ts - b.ts || b.dur - a.dur)) {
    if (event.ts < outerEnd) continue;
    outerEnd = event.ts + (event.dur ?? 0);
    steps[stepOf.get(event.name)] += (event.tdur ?? event.dur ?? 0) / 1000;
  }
  return { total, ...steps, script: Math.max(0, total - steps.style - steps.layout - steps.paint) };
}

/**
 * Main-thread CPU per `act`: `count` acts `CHAT_GAP_MS` apart, less a quiet
 * stretch as long. `detailed` splits it into steps, at some cost of its own.
 */
async function costPer(page, cdp, count, act, options) {
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  const quiet = await mainThreadCpuMs(cdp, () => sleep(count * CHAT_GAP_MS), options);
  const busy = await mainThreadCpuMs(cdp, async () => {
    for (let index = 0; index < count; index += 1) {
      const started = Date.now();
      await act();
      await sleep(Math.max(0, started + CHAT_GAP_MS - Date.now()));
    }
  }, options);
  return Object.fromEntries(Object.keys(busy).map((key) => [key, Math.max(0, busy[key] - quiet[key]) / count]));
}

/** "script 1.20, style 0.40, …", from a detailed cost. */
const steps = (cost) => ["script", "style", "layout", "paint"].map((step) => `${step} ${cost[step].toFixed(2)}`).join(", ");

async function chatFigures() {
  const profile = await mkdtemp(path.join(tmpdir(), "qm-bench-chat-"));
  const voice = await startDevServer({ profile });
  const assets = await startAssetServer(voice.origin);
  const browser = await openBrowser({ args: meshBrowserArgs(voice.spki) });
  const senders = [];
  try {
    // The reader joins without a microphone: no speaking detector runs beside the chat.
    await browser.context.addInitScript(() => {
      navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException("bench", "NotAllowedError"));
    });
    const page = await openOnline(browser, `${assets.url}/`, "Читатель");
    await joinButton(page).click();
    await page.locator(".chat-panel").waitFor();
    for (let index = 0; index < CHAT_SENDERS; index += 1) senders.push(await chatSender(voice.origin, `Собеседник ${index + 1}`));
    const cdp = await page.context().newCDPSession(page);

    let sent = 0;
    const say = () => senders[sent % CHAT_SENDERS].send(`Сообщение номер ${++sent}: как слышно, приём?`);
    /** Waits until `lines` lines are shown (200 at most), the last one the last sent. */
    async function shown(lines) {
      await page.waitForFunction(
        ({ count, last }) => {
          const rows = document.querySelectorAll(".chat-message");
          return rows.length >= count && rows[rows.length - 1].textContent.includes(last);
        },
        { count: Math.min(lines, 200), last: `Сообщение номер ${sent}:` },
        { timeout: 120_000 },
      );
    }
    async function fillTo(lines) {
      while (sent < lines) await say();
      await shown(lines);
    }

    // Around 10 lines: from 3 to 31 shown.
    await fillTo(3);
    const at10 = await costPer(page, cdp, CHAT_SAMPLES - 1, say);
    const at10Steps = await costPer(page, cdp, CHAT_SAMPLES - 1, say, { detailed: true });
    await shown(3 + 2 * (CHAT_SAMPLES - 1));
    await fillTo(220);
    const at200 = await costPer(page, cdp, CHAT_SAMPLES, say);
    const at200Steps = await costPer(page, cdp, CHAT_SAMPLES, say, { detailed: true });
    if ((await page.locator(".chat-message").count()) !== 200) throw new Error("the chat does not show 200 lines");

    const press = () => page.keyboard.press("a");
    await page.getByRole("textbox", { name: "Сообщение" }).click();
    const keystroke = await costPer(page, cdp, CHAT_SAMPLES, press);
    const keystrokeSteps = await costPer(page, cdp, CHAT_SAMPLES, press, { detailed: true });
    // The same keystroke in a bare input outside the client: the browser's own editing.
    await page.evaluate(() => {
      const input = document.createElement("input");
      input.id = "bench-bare-input";
      document.body.append(input);
    });
    await page.locator("#bench-bare-input").click();
    const bare = await costPer(page, cdp, CHAT_SAMPLES, press);
    const bareSteps = await costPer(page, cdp, CHAT_SAMPLES, press, { detailed: true });

    console.log(`chat_receive_main_thread_ms_at_10: ${at10.total.toFixed(2)} ms`);
    console.log(`chat_receive_main_thread_ms_at_200: ${at200.total.toFixed(2)} ms`);
    console.log(`chat_receive_main_thread_ratio_200_to_10: ${(at200.total / Math.max(at10.total, 0.01)).toFixed(2)}`);
    console.log(`chat_receive_main_thread_steps_ms_at_10: ${steps(at10Steps)} (traced: ${at10Steps.total.toFixed(2)} ms in all)`);
    console.log(`chat_receive_main_thread_steps_ms_at_200: ${steps(at200Steps)} (traced: ${at200Steps.total.toFixed(2)} ms in all)`);
    console.log(`chat_keystroke_main_thread_ms_at_200: ${keystroke.total.toFixed(2)} ms`);
    console.log(`chat_keystroke_main_thread_steps_ms_at_200: ${steps(keystrokeSteps)} (traced: ${keystrokeSteps.total.toFixed(2)} ms in all)`);
    console.log(`chat_keystroke_bare_input_main_thread_ms: ${bare.total.toFixed(2)} ms`);
    console.log(`chat_keystroke_bare_input_main_thread_steps_ms: ${steps(bareSteps)} (traced: ${bareSteps.total.toFixed(2)} ms in all)`);
    console.log(`chat_keystroke_client_main_thread_ms_at_200: ${Math.max(0, keystroke.total - bare.total).toFixed(2)} ms`);
  } finally {
    for (const sender of senders) sender.close();
    await browser.close().catch(() => undefined);
    await assets.close();
    await voice.close();
    await rm(profile, { recursive: true, force: true });
  }
}

// ---------------------------------------------------------------------------
// Media-server figures.

/**
 * Light participants of the voice server's room "general" on the media-server
 * path: each joins over Socket.IO for its grant, then @livekit/rtc-node
 * publishes a generated voice with it (one child process for all of them).
 */
async function startVoices(voice, names, certFile, profile) {
  const sockets = [];
  const grants = [];
  for (const name of names) {
    const socket = io(voice.origin, { transports: ["websocket"], rejectUnauthorized: false, reconnection: false });
    sockets.push(socket);
    await new Promise((resolve, reject) => {
      socket.once("connect", resolve);
      socket.once("connect_error", reject);
    });
    const answer = await socket.timeout(10_000).emitWithAck("room:join", { name, roomId: "general", muted: false, mediaProtocol: "sfu-v1" });
    if (!answer?.ok || !answer.media) throw new Error(`${name} could not join: ${JSON.stringify(answer)}`);
    grants.push({ url: answer.media.url, token: answer.media.token });
  }
  const grantsFile = path.join(profile, "voices.json");
  await writeFile(grantsFile, JSON.stringify(grants), { mode: 0o600 });
  const child = spawn(process.execPath, [VOICES, certFile, grantsFile], { cwd: path.dirname(VOICES), stdio: ["pipe", "pipe", "pipe"] });
  let errors = "";
  child.stderr.on("data", (chunk) => (errors += chunk));
  const stop = async () => {
    for (const socket of sockets) socket.close();
    if (child.exitCode !== null || child.signalCode !== null) return;
    const exited = new Promise((resolve) => child.once("exit", resolve));
    child.stdin.end();
    const timer = setTimeout(() => child.kill("SIGKILL"), 10_000);
    await exited;
    clearTimeout(timer);
  };
  try {
    await new Promise((resolve, reject) => {
      let output = "";
      const timer = setTimeout(() => reject(new Error("the voices did not get into the room")), 120_000);
      child.once("exit", (code) => reject(new Error(`the voices ended with ${code}: ${errors.trim()}`)));
      child.stdout.on("data", (chunk) => {
        output += chunk;
        if (/^ready \d+$/m.test(output)) {
          clearTimeout(timer);
          resolve();
        }
      });
    });
  } catch (error) {
    await stop();
    throw error;
  }
  child.removeAllListeners("exit");
  return { stop };
}

/**
 * Joins and an eight-person audio-only room on the media-server path.
 * `onJoin` gets the join figures as soon as they are measured.
 */
async function sfuFigures(onJoin) {
  const profile = await mkdtemp(path.join(tmpdir(), "qm-bench-sfu-"));
  const { key, cert, spki: mediaSpki } = await createCertificate(profile);
  const secret = `bench-${Math.random().toString(36).slice(2)}`;
  const media = await startMediaServer({ key, cert, apiKey: MEDIA_API_KEY, secret });
  const voice = await startGrantingVoiceServer({ profile: path.join(profile, "voice"), url: media.url, secret });
  const assets = await startAssetServer(voice.origin);
  const people = [];
  let voices = null;
  const sfuPerson = async (name) => {
    const marker = benchMarker();
    const browser = await openBrowser({ args: [...meshBrowserArgs(`${voice.spki},${mediaSpki}`), marker] });
    browser.marker = marker;
    await browser.context.addInitScript(markFirstAudio);
    const page = await openOnline(browser, `${assets.url}/`, name);
    const entry = { browser, page };
    people.push(entry);
    return entry;
  };
  try {
    const host = await sfuPerson("Хост");
    const guest = await sfuPerson("Гость");
    await joinButton(host.page).click();
    await host.page.locator(".room-stage").waitFor();

    const join = await joinToFirstAudioMs([host.page, guest.page], host.page, () => pressJoin(guest.page), async () => {
      await guest.page.getByRole("button", { name: "Выйти" }).click();
      await guest.page.locator(".welcome-stage").waitFor();
    });
    onJoin(join);

    // Eight people, audio only: the client pages' CPU over a quiet window once
    // everyone hears everyone; the others are light voices without a browser.
    for (let index = people.length; index < SFU_CLIENT_PAGES; index += 1) await sfuPerson(`Гость ${index}`);
    for (const { page } of people.slice(1)) {
      await joinButton(page).click();
      await page.locator(".room-stage").waitFor({ timeout: 120_000 });
    }
    const names = Array.from({ length: SFU_SIZE - SFU_CLIENT_PAGES }, (_, index) => `Голос ${index + 1}`);
    voices = await startVoices(voice, names, path.join(profile, "cert.pem"), profile);
    for (const { page } of people) {
      await page.waitForFunction((others) => document.querySelectorAll('audio[data-audio-kind="voice"]').length === others,
        SFU_SIZE - 1, { timeout: 120_000 });
    }
    const present = media.layers();
    if (present.length !== SFU_SIZE) throw new Error(`${present.length} of ${SFU_SIZE} people are in the media server's room`);
    return { pages: people.length, ...(await cpuShares(people.map(({ browser }) => browser))) };
  } finally {
    await voices?.stop();
    for (const { browser } of people) await browser.close().catch(() => undefined);
    await assets.close();
    await voice.close();
    await media.close();
    await rm(profile, { recursive: true, force: true });
  }
}

/** The mesh group: the client's and the bare WebRTC mesh's figures side by side. */
async function printMeshFigures() {
  const client = await meshFigures();
  meshCpuPerPage = mean(client.shares);
  const bare = await bareMeshFigures(client.spki);
  console.log(`mesh_join_to_first_audio_ms: ${client.joinMs} ms`);
  console.log(`bare_webrtc_pair_join_to_first_audio_ms: ${bare.joinMs} ms`);
  console.log(`mesh_join_to_first_audio_ratio: ${(client.joinMs / Math.max(bare.joinMs, 1)).toFixed(2)} x`);
  console.log(`mesh_join_steps_ms: ${client.joinSteps}, first audio ${client.joinMs}`);
  console.log(`bare_webrtc_pair_join_steps_ms: ${bare.joinSteps}, first audio ${bare.joinMs}`);
  console.log(`mesh_first_join_of_a_page_to_first_audio_ms: ${client.firstJoinMs} ms (bare pair: ${bare.firstJoinMs} ms)`);
  console.log(`mesh_four_person_audio_cpu_per_page_percent: ${mean(client.shares).toFixed(1)} %`);
  console.log(`mesh_four_person_bare_webrtc_cpu_per_page_percent: ${mean(bare.shares).toFixed(1)} %`);
  console.log(`mesh_four_person_client_overhead_percent: ${(mean(client.shares) - mean(bare.shares)).toFixed(1)} %`);
  console.log(`mesh_four_person_cpu_ratio: ${(mean(client.shares) / Math.max(mean(bare.shares), 0.1)).toFixed(2)} x`);
  console.log(`mesh_four_person_audio_cpu_max_page_percent: ${Math.max(...client.shares).toFixed(1)} %`);
  console.log(`mesh_four_person_thread_differences_percent: ${threadDifferences(client.threads, bare.threads)}`);
}

// The four-person mesh's CPU per page, printed again beside the media-server room's.
let meshCpuPerPage = null;

/** The media-server group: each figure printed as soon as it is measured. */
async function printSfuFigures() {
  try {
    const sfu = await sfuFigures((join) => {
      console.log(`sfu_join_to_first_audio_ms: ${join.joinMs} ms`);
      console.log(`sfu_join_steps_ms: ${join.steps}, first audio ${join.joinMs}`);
    });
    const mesh = meshCpuPerPage === null ? "not measured in this run" : `${meshCpuPerPage.toFixed(1)} %`;
    console.log(`sfu_eight_person_audio_cpu_per_page_percent: ${mean(sfu.shares).toFixed(1)} % (mean of ${sfu.pages} client pages beside ${SFU_SIZE - sfu.pages} rtc-node voices; four-person mesh: ${mesh})`);
    console.log(`sfu_eight_person_audio_cpu_max_page_percent: ${Math.max(...sfu.shares).toFixed(1)} %`);
  } catch (error) {
    console.log(`sfu_figures: not measured (${error.message.split("\n")[0]})`);
    process.exitCode = 1;
  }
}

// Some groups alone, in order: `node tests/bench.mjs chat`, `… mesh sfu` and so on.
const GROUPS = { chat: chatFigures, mesh: printMeshFigures, sfu: printSfuFigures };
const chosen = process.argv.slice(2).filter((name) => name in GROUPS);
if (chosen.length > 0) {
  for (const name of chosen) await GROUPS[name]();
  process.exit(process.exitCode ?? 0);
}

await bootFigures();
await chatFigures();
// Each group prints as soon as it is measured: a later failure keeps the earlier figures.
await printMeshFigures();
await printSfuFigures();
