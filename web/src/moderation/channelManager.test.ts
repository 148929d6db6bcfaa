import { expect, test } from "vitest";
import { durationChoice, minutesForChoice, typedMinutes } from "./channelManager";

test.each([
  [0, "kick"],
  [1, "1"],
  [60, "60"],
  [1440, "1440"],
  [30, "custom"],
  [7, "custom"],
] as const)("%i minutes show as %s", (minutes, choice) => {
  expect(durationChoice(minutes)).toBe(choice);
});

test("choosing a custom term sets 30 minutes; typed 0 or nothing becomes 1", () => {
  expect(minutesForChoice("custom")).toBe(30);
  expect(minutesForChoice("kick")).toBe(0);
  expect([typedMinutes(""), typedMinutes("0"), typedMinutes("-5"), typedMinutes("90"), typedMinutes("99999")]).toEqual([1, 1, 1, 90, 43200]);
});
