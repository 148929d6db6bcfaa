// The boot watchdog (public/boot.js) runs against a small stand-in of the page:
// the elements of the boot screen, the window's listeners, timers, beacons and
// the service-worker and cache interfaces of the recovery.
import { describe, expect, test, vi } from "vitest";
import bootSource from "../../public/boot.js?raw";

class FakeElement {
  hidden = false;
  disabled = false;
  textContent = "";
  readonly listeners: Array<() => void> = [];
  constructor(
    readonly tagName: string,
    readonly attributes: Record<string, string> = {},
  ) {}
  get src(): string {
    return this.attributes["src"] ?? "";
  }
  get href(): string {
    return this.attributes["href"] ?? "";
  }
  getAttribute(name: string): string | null {
    return this.attributes[name] ?? null;
  }
  addEventListener(_type: string, listener: () => void): void {
    this.listeners.push(listener);
  }
  click(): void {
    for (const listener of this.listeners) listener();
  }
}

interface PageOptions {
  href?: string;
  userAgent?: string;
  reportMeta?: string;
  beaconAccepts?: boolean;
  registrations?: Array<{ active?: string; waiting?: string; installing?: string }>;
  cacheNames?: string[];
  failingRegistrations?: boolean;
  throwingServiceWorker?: boolean;
}

function loadPage(options: PageOptions = {}) {
  const href = options.href ?? "https://qmapp.localhost/";
  const url = new URL(href);
  const ids = [
    "quillmoor-boot",
    "quillmoor-boot-loading",
    "quillmoor-boot-error",
    "quillmoor-boot-message",
    "quillmoor-boot-details",
    "quillmoor-boot-reload",
    "quillmoor-boot-recover",
    "quillmoor-boot-note",
    "root",
  ];
  const elements = new Map(ids.map((id) => [id, new FakeElement("DIV")]));
  elements.get("quillmoor-boot-error")!.hidden = true;
  const element = (id: string) => elements.get(id)!;

  const windowListeners = new Map<string, Array<(event: unknown) => void>>();
  const timers: Array<{ callback: () => void; delay: number; cleared: boolean }> = [];
  const beacons: Array<{ url: string; body: Blob }> = [];
  const requests: Array<{ method: string; url: string; headers: Record<string, string>; body: string }> = [];
  const replaced: string[] = [];
  const unregistered: string[] = [];
  const deletedCaches: string[] = [];
  const reloads: number[] = [];

  const reportMeta = options.reportMeta === undefined ? null : new FakeElement("META", { content: options.reportMeta });
  const bundle = new FakeElement("SCRIPT", { type: "module", src: `${url.origin}/assets/index-Baq4B9GC.js` });

  const document = {
    readyState: "complete",
    baseURI: href,
    getElementById: (id: string) => elements.get(id) ?? null,
    querySelector(selector: string) {
      if (selector.includes("quillmoor-startup-report")) return reportMeta;
      if (selector.includes('type="module"')) return bundle;
      return null;
    },
    addEventListener() {},
  };

  const registrations = (options.registrations ?? []).map((workers, index) => ({
    active: workers.active ? { scriptURL: workers.active } : null,
    waiting: workers.waiting ? { scriptURL: workers.waiting } : null,
    installing: workers.installing ? { scriptURL: workers.installing } : null,
    unregister: async () => {
      unregistered.push(String(index));
      return true;
    },
  }));
  const cacheNames = [...(options.cacheNames ?? [])];

  const navigator: Record<string, unknown> = {
    userAgent: options.userAgent ?? "TestBrowser/1.0",
    sendBeacon(target: string, body: Blob) {
      beacons.push({ url: target, body });
      return options.beaconAccepts ?? true;
    },
  };
  Object.defineProperty(navigator, "serviceWorker", {
    get() {
      if (options.throwingServiceWorker) throw new DOMException("denied", "SecurityError");
      return {
        getRegistrations: () =>
          options.failingRegistrations ? Promise.reject(new Error("no workers")) : Promise.resolve(registrations),
      };
    },
  });

  const window = {
    addEventListener(type: string, listener: (event: unknown) => void) {
      windowListeners.set(type, [...(windowListeners.get(type) ?? []), listener]);
    },
    caches: {
      keys: async () => [...cacheNames],
      delete: async (name: string) => {
        deletedCaches.push(name);
        return true;
      },
    },
  } as Record<string, unknown>;

  const location = {
    href,
    protocol: url.protocol,
    host: url.host,
    pathname: url.pathname,
    reload: () => reloads.push(1),
    replace: (target: string) => replaced.push(target),
  };

  class FakeXhr {
    private readonly request = { method: "", url: "", headers: {} as Record<string, string>, body: "" };
    open(method: string, target: string) {
      this.request.method = method;
      this.request.url = target;
    }
    setRequestHeader(name: string, value: string) {
      this.request.headers[name] = value;
    }
    send(body: string) {
      this.request.body = body;
      requests.push(this.request);
    }
  }

  const setTimeout = (callback: () => void, delay: number) => timers.push({ callback, delay, cleared: false }) - 1;
  const clearTimeout = (handle: number) => {
    const timer = timers[handle];
    if (timer) timer.cleared = true;
  };

  new Function("window", "document", "location", "navigator", "setTimeout", "clearTimeout", "XMLHttpRequest", bootSource)(
    window,
    document,
    location,
    navigator,
    setTimeout,
    clearTimeout,
    FakeXhr,
  );

  const boot = window["__quillmoorBoot"] as { ready(): void; fail(message?: unknown, code?: string, asset?: string): void };
  return {
    boot,
    element,
    timers,
    beacons,
    requests,
    replaced,
    unregistered,
    deletedCaches,
    reloads,
    dispatch(type: string, event: unknown) {
      for (const listener of windowListeners.get(type) ?? []) listener(event);
    },
    elapse(ms: number) {
      for (const timer of timers) if (!timer.cleared && timer.delay <= ms) timer.callback();
    },
    screen() {
      return {
        bootHidden: element("quillmoor-boot").hidden,
        loadingHidden: element("quillmoor-boot-loading").hidden,
        errorHidden: element("quillmoor-boot-error").hidden,
        rootHidden: element("root").hidden,
        message: element("quillmoor-boot-message").textContent,
        details: element("quillmoor-boot-details").textContent,
      };
    },
  };
}

describe("failure screen", () => {
  test.each([
    [
      "Uncaught Error at https://127.0.0.1:4444/assets/index-a.js:1:20 and more",
      "Uncaught Error at /assets/index-a.js:1:20 and more",
    ],
    ['Load "HTTPS://Voice.Example.test:8443/a/b?token=secret#x" failed', 'Load "/a/b" failed'],
    ["<http://lan.test/p>'https://lan.test/q'", "</p>'/q'"],
    ["in qmapp://localhost/assets/index-a.js", "in /assets/index-a.js"],
    ["https://", ""],
    ["", "Интерфейс не смог запуститься."],
    [undefined, "Интерфейс не смог запуститься."],
  ])("the message %j is shown as %j", (message, shown) => {
    const page = loadPage();
    page.boot.fail(message, "startup-script-error");
    expect(page.screen().message).toBe(shown);
  });

  test("messages and paths are cut, and no host reaches the screen", () => {
    const page = loadPage();
    const longUrl = `https://secret-host.test/${"a".repeat(300)}`;
    page.boot.fail(`${longUrl} ${"x".repeat(900)}`, "c".repeat(100), longUrl);
    const { message, details } = page.screen();
    expect(message).toHaveLength(800);
    expect(message.startsWith(`/${"a".repeat(239)} x`)).toBe(true);
    expect(details).toBe(`Код: ${"c".repeat(80)}\nФайл: /${"a".repeat(239)}\nБраузер: TestBrowser/1.0`);
    expect(message + details).not.toContain("secret-host");
  });

  test("the failed state shows the error block, hides the application and keeps the first failure", () => {
    const page = loadPage({ userAgent: "" });
    page.boot.fail("первая", undefined, "https://qmapp.localhost/boot.js");
    page.boot.fail("вторая", "startup-timeout");
    expect(page.screen()).toEqual({
      bootHidden: false,
      loadingHidden: true,
      errorHidden: false,
      rootHidden: true,
      message: "первая",
      details: "Код: client-startup-error\nФайл: /boot.js\nБраузер: unknown",
    });
    const longAgent = loadPage({ userAgent: "U".repeat(300) });
    longAgent.boot.fail("x", "c");
    expect(longAgent.screen().details).toBe(`Код: c\nБраузер: ${"U".repeat(240)}`);
  });

  test("ready hides the boot screen and later page errors leave it alone", () => {
    const page = loadPage();
    page.boot.ready();
    page.dispatch("error", { target: page, message: "boom", filename: "https://qmapp.localhost/a.js" });
    page.dispatch("unhandledrejection", { reason: new Error("late") });
    page.elapse(10_000);
    expect(page.screen()).toMatchObject({ bootHidden: true, rootHidden: false });
    // A later failure (from the error boundary) still brings the screen back.
    page.boot.fail("render failed", "react-startup-error");
    expect(page.screen()).toMatchObject({ bootHidden: false, rootHidden: true, message: "render failed" });
  });

  test("ready after a real failure leaves the failure on screen", () => {
    const page = loadPage();
    page.boot.fail("boom", "startup-script-error");
    page.boot.ready();
    expect(page.screen()).toMatchObject({ bootHidden: false, rootHidden: true, message: "boom" });
  });

  test("the ten-second timer fails the start, and a late ready still recovers", () => {
    const page = loadPage();
    expect(page.timers.map((timer) => timer.delay)).toEqual([10_000]);
    page.elapse(10_000);
    expect(page.screen()).toMatchObject({
      bootHidden: false,
      message: "Интерфейс не запустился за 10 секунд. Можно повторить загрузку или обновить кэш интерфейса.",
    });
    expect(page.screen().details.startsWith("Код: startup-timeout\nБраузер:")).toBe(true);
    page.boot.ready();
    expect(page.screen()).toMatchObject({ bootHidden: true, rootHidden: false });
  });

  test("ready before the timer stops it", () => {
    const page = loadPage();
    page.boot.ready();
    expect(page.timers[0]?.cleared).toBe(true);
  });

  test("the reload button reloads the page", () => {
    const page = loadPage();
    page.element("quillmoor-boot-reload").click();
    expect(page.reloads).toHaveLength(1);
  });
});

describe("watched events while pending", () => {
  test.each([
    [
      "a script",
      new FakeElement("SCRIPT", { src: "https://qmapp.localhost/assets/index-a.js" }),
      "Не удалось загрузить файл интерфейса: /assets/index-a.js",
      "/assets/index-a.js",
    ],
    [
      "a style sheet",
      new FakeElement("LINK", { rel: "Stylesheet", href: "https://qmapp.localhost/assets/index-b.css" }),
      "Не удалось загрузить файл интерфейса: /assets/index-b.css",
      "/assets/index-b.css",
    ],
    ["a script without a source", new FakeElement("SCRIPT"), "Не удалось загрузить файл интерфейса.", ""],
  ])("%s that fails to load", (_case, target, message, asset) => {
    const page = loadPage();
    page.dispatch("error", { target });
    const { details } = page.screen();
    expect(page.screen().message).toBe(message);
    expect(details.startsWith("Код: startup-asset-load-error\n")).toBe(true);
    expect(details.includes("Файл:")).toBe(asset !== "");
    if (asset) expect(details).toContain(`Файл: ${asset}\n`);
  });

  test("an icon or image that fails to load is not a start-up failure", () => {
    const page = loadPage();
    page.dispatch("error", { target: new FakeElement("LINK", { rel: "icon", href: "/quillmoor.svg" }) });
    page.dispatch("error", { target: new FakeElement("IMG", { src: "/x.png" }) });
    expect(page.screen()).toMatchObject({ errorHidden: true, loadingHidden: false });
  });

  test("an uncaught script error names the script's path", () => {
    const page = loadPage();
    page.dispatch("error", {
      target: page,
      message: "Uncaught Error: Приложение не получило адрес сервера.",
      filename: "https://qmapp.localhost/assets/index-a.js",
    });
    expect(page.screen().message).toBe("Uncaught Error: Приложение не получило адрес сервера.");
    expect(page.screen().details).toContain("Код: startup-script-error\nФайл: /assets/index-a.js\n");
  });

  test.each([
    [new Error("boom"), "boom"],
    ["plain reason", "plain reason"],
    [null, "Неизвестная ошибка запуска"],
    ["", "Неизвестная ошибка запуска"],
    [Object.create(null), "Неизвестная ошибка запуска"],
  ])("a rejection with %j shows %j", (reason, message) => {
    const page = loadPage();
    page.dispatch("unhandledrejection", { reason });
    expect(page.screen().message).toBe(message);
    expect(page.screen().details.startsWith("Код: startup-promise-error\n")).toBe(true);
  });
});

describe("startup report", () => {
  test.each([
    ["no report meta", undefined],
    ["another address", "/api/other"],
  ])("is not sent with %s", (_case, reportMeta) => {
    const page = loadPage(reportMeta === undefined ? {} : { reportMeta });
    page.boot.fail("boom", "startup-script-error");
    expect(page.beacons).toHaveLength(0);
    expect(page.requests).toHaveLength(0);
  });

  test("is sent once as a JSON beacon with the build id", async () => {
    const page = loadPage({ reportMeta: "/api/client-error" });
    page.boot.fail("at https://qmapp.localhost/assets/index-Baq4B9GC.js", "startup-script-error", "/boot.js");
    page.boot.fail("again", "startup-timeout");
    expect(page.beacons).toHaveLength(1);
    const [beacon] = page.beacons;
    expect(beacon?.url).toBe("/api/client-error");
    expect(beacon?.body.type).toBe("application/json");
    expect(JSON.parse(await beacon!.body.text())).toEqual({
      code: "startup-script-error",
      message: "at /assets/index-Baq4B9GC.js",
      userAgent: "TestBrowser/1.0",
      asset: "/boot.js",
      buildId: "index-Baq4B9GC.js",
    });
  });

  test("falls back to a request when the beacon is refused", () => {
    const page = loadPage({ reportMeta: "/api/client-error", beaconAccepts: false });
    page.boot.fail("boom", "startup-script-error");
    expect(page.requests).toEqual([
      {
        method: "POST",
        url: "/api/client-error",
        headers: { "Content-Type": "application/json" },
        body: expect.stringContaining('"code":"startup-script-error"'),
      },
    ]);
  });
});

describe("cache recovery", () => {
  test("unregisters the shell worker, deletes the shell caches and opens safe mode on the same path", async () => {
    const page = loadPage({
      href: "https://qmapp.localhost/rooms/?x=1",
      registrations: [
        { active: "https://qmapp.localhost/sw.js" },
        { active: "https://qmapp.localhost/other-worker.js" },
        { installing: "https://qmapp.localhost/sw.js" },
        { waiting: "https://elsewhere.test/sw.js" },
      ],
      cacheNames: ["quillmoor-shell-v17", "media", "quillmoor-shell-v18", "shell-quillmoor-shell-"],
    });
    const before = Date.now();
    page.element("quillmoor-boot-recover").click();
    expect(page.element("quillmoor-boot-recover").disabled).toBe(true);
    expect(page.element("quillmoor-boot-note").textContent).toBe(
      "Обновляем кэш интерфейса и открываем вход со сбросом качества. Имя и сохранённый доступ остаются на месте.",
    );
    await vi.waitFor(() => expect(page.replaced).toHaveLength(1));
    expect(page.unregistered.sort()).toEqual(["0", "2"]);
    expect(page.deletedCaches.sort()).toEqual(["quillmoor-shell-v17", "quillmoor-shell-v18"]);
    const match = /^\/rooms\/\?safe=1&boot=(\d+)$/.exec(page.replaced[0]!);
    expect(Number(match?.[1])).toBeGreaterThanOrEqual(before);
  });

  test("a failing task does not stop the navigation", async () => {
    const page = loadPage({ failingRegistrations: true, cacheNames: ["quillmoor-shell-v18"] });
    page.element("quillmoor-boot-recover").click();
    await vi.waitFor(() => expect(page.replaced).toHaveLength(1));
    expect(page.replaced[0]).toMatch(/^\/\?safe=1&boot=\d+$/);
    expect(page.deletedCaches).toEqual(["quillmoor-shell-v18"]);
  });

  test("a synchronous failure opens the plain safe address", () => {
    const page = loadPage({ throwingServiceWorker: true });
    page.element("quillmoor-boot-recover").click();
    expect(page.replaced).toEqual(["/?safe=1"]);
  });
});
