// Rules of the client's layout that the compiler cannot check.
import { expect, test } from "vitest";

const sources = import.meta.glob<string>(["./**/*.ts", "./**/*.tsx", "!./**/*.test.ts", "!./**/*.d.ts"], {
  query: "?raw",
  import: "default",
  eager: true,
});

test("only the device storage module touches localStorage", () => {
  const users = Object.entries(sources)
    .filter(([, source]) => /\blocalStorage\b/.test(source))
    .map(([file]) => file);
  expect(users).toEqual(["./deviceStorage.ts"]);
});

test("plain modules stay free of React; components live in .tsx files", () => {
  const plainWithReact = Object.entries(sources)
    .filter(([file, source]) => file.endsWith(".ts") && /from\s+["'](react|react-dom|lucide-react)(\/[^"']*)?["']/.test(source))
    .map(([file]) => file);
  expect(plainWithReact).toEqual([]);
  expect(Object.keys(sources).length).toBeGreaterThan(5);
});
