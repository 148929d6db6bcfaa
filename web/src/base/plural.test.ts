import { expect, test } from "vitest";
import { countOf, PARTICIPANTS } from "./plural";

test.each([
  [0, "0 участников"],
  [1, "1 участник"],
  [2, "2 участника"],
  [4, "4 участника"],
  [5, "5 участников"],
  [11, "11 участников"],
  [12, "12 участников"],
  [14, "14 участников"],
  [21, "21 участник"],
  [22, "22 участника"],
  [101, "101 участник"],
  [111, "111 участников"],
])("%i reads %s", (count, text) => {
  expect(countOf(count, PARTICIPANTS)).toBe(text);
});
