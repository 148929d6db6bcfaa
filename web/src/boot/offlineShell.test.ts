// The offline shell worker (public/sw.js) against a stand-in of the service
// worker scope: its cache storage, network and clients.
import { describe, expect, test } from "vitest";
import workerSource from "../../public/sw.js?raw";

const ORIGIN = "https://qmapp.localhost";

interface FakeRequest {
  url: string;
  method?: string;
  mode?: string;
  destination?: string;
}

function loadWorker(options: { caches?: Record<string, Record<string, string>>; network?: (url: string) => Response } = {}) {
  const keyOf = (request: FakeRequest | string) => new URL(typeof request === "string" ? request : request.url, ORIGIN).href;
  const stores = new Map<string, Map<string, Response>>();
  for (const [name, entries] of Object.entries(options.caches ?? {})) {
    stores.set(name, new Map(Object.entries(entries).map(([url, body]) => [keyOf(url), new Response(body)])));
  }
  const fetched: string[] = [];
  const listeners = new Map<string, (event: unknown) => void>();
  let skippedWaiting = false;
  let claimed = false;

  const openCache = (name: string) => {
    const store = stores.get(name) ?? new Map<string, Response>();
    stores.set(name, store);
    return {
      addAll: async (urls: string[]) => {
        for (const url of urls) store.set(keyOf(url), new Response(`shell ${url}`));
      },
      put: async (request: FakeRequest, response: Response) => void store.set(keyOf(request), response),
    };
  };
  const caches = {
    open: async (name: string) => openCache(name),
    keys: async () => [...stores.keys()],
    delete: async (name: string) => stores.delete(name),
    match: async (request: FakeRequest | string) => {
      for (const store of stores.values()) {
        const hit = store.get(keyOf(request));
        if (hit) return hit;
      }
      return undefined;
    },
  };
  const fetch = async (request: FakeRequest) => {
    fetched.push(request.url);
    const response = options.network?.(request.url);
    if (!response) throw new TypeError("Failed to fetch");
    return response;
  };
  const self = {
    location: { origin: ORIGIN },
    addEventListener: (type: string, listener: (event: unknown) => void) => listeners.set(type, listener),
    skipWaiting: async () => void (skippedWaiting = true),
    clients: { claim: async () => void (claimed = true) },
  };
  new Function("self", "caches", "fetch", "Response", workerSource)(self, caches, fetch, Response);

  async function lifecycle(type: "install" | "activate") {
    const pending: Array<Promise<unknown>> = [];
    listeners.get(type)?.({ waitUntil: (promise: Promise<unknown>) => pending.push(promise) });
    await Promise.all(pending);
  }

  /** Dispatches a fetch; resolves with the worker's answer, or null when it leaves the request alone. */
  async function request(init: FakeRequest): Promise<Response | null> {
    let answer: Promise<Response> | null = null;
    const extended: Array<Promise<unknown>> = [];
    listeners.get("fetch")?.({
      request: { method: "GET", mode: "no-cors", destination: "", ...init },
      respondWith: (promise: Promise<Response>) => (answer = promise),
      waitUntil: (promise: Promise<unknown>) => extended.push(promise),
    });
    const response = answer ? await answer : null;
    await Promise.all(extended);
    return response;
  }

  return {
    stores,
    fetched,
    lifecycle,
    request,
    cached: (name: string) => [...(stores.get(name)?.keys() ?? [])].sort(),
    flags: () => ({ skippedWaiting, claimed }),
  };
}

describe("offline shell worker", () => {
  test("installs the app shell into its cache and activates at once", async () => {
    const worker = loadWorker();
    await worker.lifecycle("install");
    expect(worker.cached("quillmoor-shell-v18")).toEqual(
      ["/", "/manifest.webmanifest", "/quillmoor.svg", "/theme-init.js", "/themes.css"].map((path) => ORIGIN + path).sort(),
    );
    expect(worker.flags().skippedWaiting).toBe(true);
  });

  test("activation drops older shell caches only and claims the open pages", async () => {
    const worker = loadWorker({
      caches: { "quillmoor-shell-v17": { "/": "old" }, "quillmoor-shell-v18": {}, "media-notes": {} },
    });
    await worker.lifecycle("activate");
    expect([...worker.stores.keys()].sort()).toEqual(["media-notes", "quillmoor-shell-v18"]);
    expect(worker.flags().claimed).toBe(true);
  });

  test.each([
    ["a POST", { url: `${ORIGIN}/assets/a.js`, method: "POST", destination: "script" }],
    ["another origin", { url: "https://cdn.example.test/a.js", destination: "script" }],
    ["the download page", { url: `${ORIGIN}/download`, mode: "navigate" }],
    ["a versioned binary", { url: `${ORIGIN}/download/0.2.12/quillmoor.exe`, destination: "script" }],
    ["an API request", { url: `${ORIGIN}/api/rtc-config` }],
  ])("leaves %s alone", async (_case, request) => {
    const worker = loadWorker({ caches: { "quillmoor-shell-v18": { [request.url]: "cached" } } });
    expect(await worker.request(request)).toBeNull();
  });

  test("navigations use the network and fall back to the cached start page offline", async () => {
    const online = loadWorker({ network: () => new Response("fresh page") });
    expect(await (await online.request({ url: `${ORIGIN}/rooms`, mode: "navigate" }))?.text()).toBe("fresh page");

    const offline = loadWorker({ caches: { "quillmoor-shell-v18": { "/": "cached start page" } } });
    const answer = await offline.request({ url: `${ORIGIN}/rooms?x=1`, mode: "navigate" });
    expect(await answer?.text()).toBe("cached start page");
  });

  test("static files come from the cache first and only OK answers are stored", async () => {
    const worker = loadWorker({
      caches: { "quillmoor-shell-v18": { [`${ORIGIN}/themes.css`]: "cached sheet" } },
      network: (url) => (url.endsWith("missing.js") ? new Response("gone", { status: 404 }) : new Response(`net ${url}`)),
    });
    expect(await (await worker.request({ url: `${ORIGIN}/themes.css`, destination: "style" }))?.text()).toBe(
      "cached sheet",
    );
    expect(worker.fetched).toEqual([]);

    const script = await worker.request({ url: `${ORIGIN}/assets/index-a.js`, destination: "script" });
    expect(await script?.text()).toBe(`net ${ORIGIN}/assets/index-a.js`);
    const missing = await worker.request({ url: `${ORIGIN}/assets/missing.js`, destination: "script" });
    expect(missing?.status).toBe(404);
    expect(worker.cached("quillmoor-shell-v18")).toEqual([`${ORIGIN}/assets/index-a.js`, `${ORIGIN}/themes.css`]);
  });
});
