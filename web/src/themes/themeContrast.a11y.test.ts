// Contrast of every theme's colours, as WCAG 2.2 AA asks: 4.5:1 for text, 3:1 for
// the focus ring and for the edges that show a field. The browser audit checks the
// text it finds on the screens it opens; this checks the palette itself, so a
// theme cannot go wrong on a screen the audit does not open.
import { describe, expect, test } from "vitest";
import themesCss from "../../public/themes.css?raw";
import { THEMES } from "./themeList";

function declarations(selector: string): Map<string, string> {
  const start = themesCss.indexOf(`${selector} {`);
  if (start === -1) return new Map();
  const body = themesCss.slice(themesCss.indexOf("{", start) + 1, themesCss.indexOf("}", start));
  return new Map([...body.matchAll(/--([a-z-]+)\s*:\s*([^;]+);/g)].map((match) => [match[1] ?? "", (match[2] ?? "").trim()]));
}

// WCAG 2.x relative luminance and contrast ratio.
function luminance(hex: string): number {
  const match = /^#([0-9a-f]{6})$/.exec(hex);
  if (!match) throw new Error(`not a colour: ${hex}`);
  const [red, green, blue] = [0, 2, 4].map((at) => {
    const channel = parseInt((match[1] ?? "").slice(at, at + 2), 16) / 255;
    return channel <= 0.04045 ? channel / 12.92 : ((channel + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * (red ?? 0) + 0.7152 * (green ?? 0) + 0.0722 * (blue ?? 0);
}

function contrast(first: string, second: string): number {
  const [light, dark] = [luminance(first), luminance(second)].sort((a, b) => b - a);
  return ((light ?? 0) + 0.05) / ((dark ?? 0) + 0.05);
}

const BASE = declarations(":root,\n[data-theme]");
const colourOf = (theme: string) => {
  const own = theme === "green" ? BASE : declarations(`[data-theme="${theme}"]`);
  return (name: string) => own.get(name) ?? BASE.get(name) ?? "";
};

// Where text and controls sit: the page, the rail, panels, cards, raised and hovered
// surfaces, and the selected room's soft accent.
const BACKGROUNDS = ["bg", "bg-outer", "rail-bg", "panel", "surface", "surface-raised", "hover", "accent-soft"];

const RULES: ReadonlyArray<readonly [what: string, colours: readonly string[], on: readonly string[], minimum: number]> = [
  ["text", ["text", "text-secondary", "muted", "accent-text"], BACKGROUNDS, 4.5],
  ["status text", ["success", "danger", "warning"], ["bg", "panel", "surface"], 4.5],
  ["text on the accent", ["accent-ink"], ["accent"], 4.5],
  // The focus ring is the accent; a field's edge is the muted colour.
  ["focus ring and field edges", ["accent", "muted"], BACKGROUNDS.filter((name) => name !== "accent-soft"), 3],
];

describe("theme contrast", () => {
  test.each(THEMES.map((theme) => theme.id))("%s meets AA", (theme) => {
    const colour = colourOf(theme);
    const below: string[] = [];
    for (const [what, colours, on, minimum] of RULES) {
      for (const foreground of colours) {
        for (const background of on) {
          const ratio = contrast(colour(foreground), colour(background));
          if (ratio < minimum) below.push(`${what}: --${foreground} on --${background} ${ratio.toFixed(2)} < ${minimum}`);
        }
      }
    }
    expect(below).toEqual([]);
  });

  test.each([
    ["#000000", "#ffffff", 21],
    ["#777777", "#ffffff", 4.48],
    ["#767676", "#ffffff", 4.54],
  ])("%s against %s is %f:1", (first, second, ratio) => {
    expect(contrast(first, second)).toBeCloseTo(ratio, 1);
  });
});
