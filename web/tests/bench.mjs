// Size of the shipped script and style sheet, and the time from navigation
// start to "desktop_ready" (median of 5 loads in headless Chromium through the
// local asset host).
import { openBrowser, startAssetServer } from "./browser/harness.mjs";

const RUNS = 5;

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
  const jsBytes = await size(assets.script);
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
  times.sort((a, b) => a - b);
  const median = times[Math.floor(RUNS / 2)];

  console.log(`web_js_bytes: ${jsBytes} bytes`);
  console.log(`web_css_bytes: ${cssBytes} bytes`);
  console.log(`web_boot_to_desktop_ready_ms: ${Math.round(median)} ms`);
} finally {
  await browser.close();
  await server.close();
}
