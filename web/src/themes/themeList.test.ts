// The theme list and the style sheet that paints it must agree, and every id
// must pass the early theme script's shape test.
import { describe, expect, test } from "vitest";
import themesCss from "../../public/themes.css?raw";
import themeInitSource from "../../public/theme-init.js?raw";
import { createDeviceStorage } from "../platform/deviceStorage";
import { isThemeId, readTheme, THEMES, toThemeId } from "./themeList";

const THEME_VARIABLES = [
  "bg",
  "bg-outer",
  "rail-bg",
  "panel",
  "surface",
  "surface-raised",
  "text",
  "text-secondary",
  "muted",
  "text-faint",
  "accent",
  "accent-rgb",
  "accent-ink",
];

function declarations(selector: string): Map<string, string> {
  const start = themesCss.indexOf(`${selector} {`);
  if (start === -1) return new Map();
  const body = themesCss.slice(themesCss.indexOf("{", start) + 1, themesCss.indexOf("}", start));
  return new Map(
    [...body.matchAll(/--([a-z-]+)\s*:\s*([^;]+);/g)].map((match) => [match[1] ?? "", (match[2] ?? "").trim()]),
  );
}

/** Runs the early theme script with a stored value; returns the data-theme it set. */
function runThemeInit(stored: string | null, storageThrows = false): string | null {
  let applied: string | null = null;
  const window = {
    get localStorage() {
      if (storageThrows) throw new DOMException("denied", "SecurityError");
      return { getItem: (key: string) => (key === "qm-theme" ? stored : null) };
    },
  };
  const document = {
    documentElement: {
      setAttribute(name: string, value: string) {
        if (name === "data-theme") applied = value;
      },
    },
  };
  new Function("window", "document", themeInitSource)(window, document);
  return applied;
}

describe("theme list", () => {
  test("has ten themes in the dialog's order, green first", () => {
    expect(THEMES.map((theme) => theme.id)).toEqual([
      "green",
      "white",
      "black",
      "pink",
      "red",
      "blue",
      "purple",
      "teal",
      "orange",
      "graphite",
    ]);
  });

  test("the base block defines every variable and each other theme overrides all thirteen", () => {
    const base = declarations(":root,\n[data-theme]");
    for (const name of [...THEME_VARIABLES, "contrast-rgb", "success", "room-teal-bg", "border", "accent-soft", "hover"]) {
      expect(base.has(name), name).toBe(true);
    }
    expect(base.get("bg")).toBe("#111219");
    for (const theme of THEMES.filter((entry) => entry.id !== "green")) {
      const own = declarations(`[data-theme="${theme.id}"]`);
      expect([...own.keys()].filter((name) => THEME_VARIABLES.includes(name)), theme.id).toEqual(THEME_VARIABLES);
    }
    expect(declarations('[data-theme="white"]').get("bg")).toBe("#f5f7fb");
    expect(declarations('[data-theme="white"]').get("contrast-rgb")).toBe("20,35,55");
  });

  test.each([
    ["graphite", "graphite"],
    ["Graphite", "green"],
    ["", "green"],
    [null, "green"],
    ["emerald", "green"],
  ])("a stored %j reads as %s", (stored, theme) => {
    expect(toThemeId(stored)).toBe(theme);
    const values = new Map(stored === null ? [] : [["qm-theme", stored]]);
    const storage = createDeviceStorage(() => ({
      getItem: (key: string) => values.get(key) ?? null,
      setItem: (key: string, value: string) => void values.set(key, value),
      removeItem: (key: string) => void values.delete(key),
    }));
    expect(readTheme(storage)).toBe(theme);
  });

  test("every id passes the early script's shape test", () => {
    for (const theme of THEMES) expect(isThemeId(theme.id) && /^[a-z]{3,12}$/.test(theme.id)).toBe(true);
  });
});

describe("early theme script", () => {
  test.each([
    ["graphite", "graphite"],
    ["white", "white"],
    ["emerald", "emerald"],
    ["Graphite", null],
    ["ab", null],
    ["abcdefghijklm", null],
    ["red;x", null],
    ["", null],
    [null, null],
  ])("a stored %j sets data-theme %j", (stored, applied) => {
    expect(runThemeInit(stored)).toBe(applied);
  });

  test("restricted storage is swallowed", () => {
    expect(runThemeInit("graphite", true)).toBeNull();
  });
});
