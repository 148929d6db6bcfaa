import { describe, expect, test } from "vitest";
import {
  INSECURE_SERVER_ADDRESS,
  INVALID_SERVER_ADDRESS,
  MISSING_SERVER_ADDRESS,
  readServerOrigin,
} from "./desktopConfig";

describe("readServerOrigin", () => {
  test.each([
    ["https://voice.example.test", "https://voice.example.test"],
    ["https://voice.example.test:8443/rooms/a?x=1#y", "https://voice.example.test:8443"],
    ["https://VOICE.Example.test:443/", "https://voice.example.test"],
    ["https://[::1]:9000", "https://[::1]:9000"],
  ])("%s gives %s", (serverUrl, origin) => {
    expect(readServerOrigin({ serverUrl, version: "0.2.12" })).toBe(origin);
  });

  test.each([
    ["a missing configuration", undefined, MISSING_SERVER_ADDRESS],
    ["null", null, MISSING_SERVER_ADDRESS],
    ["a numeric address", { serverUrl: 443 }, MISSING_SERVER_ADDRESS],
    ["no address", { version: "0.2.12" }, MISSING_SERVER_ADDRESS],
    ["a text that is no URL", { serverUrl: "voice server" }, INVALID_SERVER_ADDRESS],
    ["an empty address", { serverUrl: "" }, INVALID_SERVER_ADDRESS],
    ["plain HTTP", { serverUrl: "http://voice.example.test" }, INSECURE_SERVER_ADDRESS],
    ["a user and password", { serverUrl: "https://user:secret@voice.example.test" }, INSECURE_SERVER_ADDRESS],
    ["a user alone", { serverUrl: "https://user@voice.example.test" }, INSECURE_SERVER_ADDRESS],
    ["another scheme", { serverUrl: "wss://voice.example.test" }, INSECURE_SERVER_ADDRESS],
  ])("refuses %s", (_case, config, message) => {
    expect(() => readServerOrigin(config)).toThrow(new Error(message));
  });

  test("reads the page global when no configuration is passed", () => {
    const page = globalThis as { window?: { __QUILLMOOR_DESKTOP__?: unknown } };
    page.window = { __QUILLMOOR_DESKTOP__: Object.freeze({ serverUrl: "https://example.test/x", version: "0.2.12" }) };
    try {
      expect(readServerOrigin()).toBe("https://example.test");
    } finally {
      delete page.window;
    }
  });
});
