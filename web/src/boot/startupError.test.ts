import { describe, expect, test } from "vitest";
import { GENERIC_CAUSE, safeRestartHref, STORAGE_CAUSE, startupErrorCause, toStartupError } from "./startupError";

describe("interface error screen", () => {
  test.each([
    [new DOMException("denied", "SecurityError"), STORAGE_CAUSE],
    [new DOMException("full", "QuotaExceededError"), STORAGE_CAUSE],
    [new TypeError("x is undefined"), GENERIC_CAUSE],
    ["a thrown string", GENERIC_CAUSE],
  ])("%j shows the matching cause", (thrown, cause) => {
    expect(startupErrorCause(toStartupError(thrown))).toBe(cause);
  });

  test("values that are not errors become one", () => {
    const error = toStartupError({ message: "not an error" });
    expect(error).toBeInstanceOf(Error);
    expect(error.message).toBe("Interface initialization failed");
  });

  test.each([
    ["https://qmapp.localhost/", "https://qmapp.localhost/?safe=1"],
    ["https://qmapp.localhost/rooms?safe=0&x=2#a", "https://qmapp.localhost/rooms?safe=1&x=2#a"],
    ["not a url", "?safe=1"],
  ])("restarting from %s opens %s", (href, target) => {
    expect(safeRestartHref(href)).toBe(target);
  });
});
