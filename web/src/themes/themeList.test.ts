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

  test("every theme writes out the mixes of its own colours", () => {
    const rgb = (value: string | undefined) => {
      const match = /^#([0-9a-f]{6})$/.exec(value ?? "");
      if (!match) throw new Error(`not a colour: ${value}`);
      return [0, 2, 4].map((at) => parseInt((match[1] ?? "").slice(at, at + 2), 16));
    };
    // color-mix(in srgb, a p, b), rounded to whole channel values.
    const mix = (a: string | undefined, share: number, b: string | undefined) => {
      const [first, second] = [rgb(a), rgb(b)];
      return `#${first.map((value, index) => Math.round(value * share + (second[index] ?? 0) * (1 - share)).toString(16).padStart(2, "0")).join("")}`;
    };
    const base = declarations(":root,\n[data-theme]");
    for (const theme of THEMES) {
      const own = theme.id === "green" ? base : declarations(`[data-theme="${theme.id}"]`);
      const colour = (name: string) => own.get(name) ?? base.get(name);
      expect(
        Object.fromEntries(["accent-soft", "accent-hover", "accent-strong", "accent-text", "avatar-end", "hover"].map((name) => [name, own.get(name)])),
        theme.id,
      ).toEqual({
        "accent-soft": mix(colour("accent"), 0.12, colour("panel")),
        "accent-hover": mix(colour("accent"), 0.2, colour("panel")),
        "accent-strong": mix(colour("accent"), 0.88, colour("text")),
        "accent-text": mix(colour("accent"), 0.72, colour("text")),
        "avatar-end": mix(colour("accent"), 0.88, "#000000"),
        hover: mix(colour("text"), 0.07, colour("panel")),
      });
    }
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
