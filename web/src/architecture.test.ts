// Rules of the client's layout that the compiler cannot check: the feature
// folders import each other in one direction only, no module takes part in an
// import cycle (type-only imports included), only the composition root wires
// the features together, and device storage is the only path to localStorage.
import { describe, expect, test } from "vitest";

const sources = import.meta.glob<string>(["./**/*.ts", "./**/*.tsx", "!./**/*.d.ts"], {
  query: "?raw",
  import: "default",
  eager: true,
});

const isTest = (file: string) => /\.test\.tsx?$/.test(file);
const modules = Object.entries(sources).filter(([file]) => !isTest(file));

/**
 * What each folder may import besides itself. The entry files at the top
 * (`main.tsx`, `App.tsx`) may import anything; a folder missing from every list
 * (`app/`, `testing/`) is imported by no module of another folder.
 */
const MAY_IMPORT: Record<string, readonly string[]> = {
  app: ["base", "boot", "platform", "signalling", "media", "room", "moderation", "themes", "sounds", "feedback", "ui"],
  base: [],
  boot: ["base", "platform"],
  platform: ["base"],
  ui: ["base"],
  signalling: ["base", "platform", "ui"],
  media: ["base", "platform", "signalling", "ui"],
  themes: ["base", "platform", "ui"],
  sounds: ["base", "platform", "ui"],
  feedback: ["base", "platform", "ui"],
  moderation: ["base", "platform", "signalling", "ui"],
  room: ["base", "platform", "signalling", "media", "moderation", "themes", "sounds", "feedback", "ui"],
  testing: ["base", "signalling", "media"],
};

function withoutComments(source: string): string {
  return source.replace(/\/\*[\s\S]*?\*\//g, "").replace(/(^|[^:"'`])\/\/.*$/gm, "$1");
}

/** Every module specifier a source names: static, type-only, re-exports, side effects and dynamic imports. */
function importSpecifiers(source: string): string[] {
  const code = withoutComments(source);
  const found: string[] = [];
  const patterns = [
    /\b(?:import|export)\s+(?:type\s+)?[\w*\s{},$]*?\bfrom\s*["']([^"']+)["']/g,
    /\bimport\s*["']([^"']+)["']/g,
    /\bimport\s*\(\s*["']([^"']+)["']\s*\)/g,
  ];
  for (const pattern of patterns) for (const match of code.matchAll(pattern)) found.push(match[1]!);
  return found;
}

/** The module a relative specifier names, as a key of `sources`, or null for packages and static files. */
function resolve(known: ReadonlySet<string>, from: string, specifier: string): string | null {
  if (!specifier.startsWith(".")) return null;
  const parts = from.split("/").slice(0, -1);
  for (const part of specifier.split("/")) {
    if (part === "..") parts.pop();
    else if (part !== ".") parts.push(part);
  }
  const base = parts.join("/");
  for (const candidate of [base, `${base}.ts`, `${base}.tsx`, `${base}/index.ts`]) {
    if (known.has(candidate)) return candidate;
  }
  return null;
}

function graphOf(entries: ReadonlyArray<readonly [string, string]>): Map<string, string[]> {
  const known = new Set(entries.map(([file]) => file));
  return new Map(
    entries.map(([file, source]) => [
      file,
      importSpecifiers(source)
        .map((specifier) => resolve(known, file, specifier))
        .filter((target): target is string => target !== null),
    ]),
  );
}

/** The first import cycle found, as the list of files along it, or null. */
function findCycle(graph: ReadonlyMap<string, readonly string[]>): string[] | null {
  const done = new Set<string>();
  const path: string[] = [];
  const onPath = new Set<string>();
  function visit(file: string): string[] | null {
    if (onPath.has(file)) return [...path.slice(path.indexOf(file)), file];
    if (done.has(file)) return null;
    onPath.add(file);
    path.push(file);
    for (const next of graph.get(file) ?? []) {
      const cycle = visit(next);
      if (cycle) return cycle;
    }
    path.pop();
    onPath.delete(file);
    done.add(file);
    return null;
  }
  for (const file of graph.keys()) {
    const cycle = visit(file);
    if (cycle) return cycle;
  }
  return null;
}

/** "./room/RoomScreen.tsx" → "room"; files at the top → "". */
function folderOf(file: string): string {
  const parts = file.slice(2).split("/");
  return parts.length > 1 ? parts[0]! : "";
}

/** "./media/mesh/mesh.ts" → "mesh"; "./media/types.ts" → "". */
function mediaPartOf(file: string): string {
  const parts = file.slice(2).split("/");
  return parts[0] === "media" && parts.length > 2 ? parts[1]! : "";
}

describe("import reader", () => {
  test("reads every kind of import and ignores comments", () => {
    const source = [
      'import { a, type B } from "./a";',
      'import type { C } from "../c";',
      "import type {",
      "  D,",
      '} from "./d";',
      'export { e } from "./e";',
      'export type * from "./f";',
      'import "./g.css";',
      'const h = await import("./h");',
      '// import { x } from "./commented";',
      '/* import { y } from "./block"; */',
      'import React from "react";',
    ].join("\n");
    expect(importSpecifiers(source)).toEqual(["./a", "../c", "./d", "./e", "./f", "react", "./g.css", "./h"]);
  });

  test("finds a cycle through type-only imports and none in a tree", () => {
    const cyclic = graphOf([
      ["./room/a.ts", 'import type { B } from "../media/b";'],
      ["./media/b.ts", 'import type { A } from "../room/a";'],
    ]);
    expect(findCycle(cyclic)).toEqual(["./room/a.ts", "./media/b.ts", "./room/a.ts"]);
    const tree = new Map([
      ["a", ["b", "c"]],
      ["b", ["c"]],
      ["c", []],
    ]);
    expect(findCycle(tree)).toBeNull();
  });
});

describe("layout", () => {
  const graph = graphOf(modules);
  const everything = graphOf(Object.entries(sources));

  test("the reader sees the client's modules and their imports", () => {
    expect(graph.get("./app/roomClient.ts")).toContain("./room/roomSession.ts");
    expect(graph.get("./media/mesh/mesh.ts")).toContain("./media/types.ts");
  });

  test("no module takes part in an import cycle, type-only imports included", () => {
    expect(findCycle(everything)).toBeNull();
  });

  test("folders import each other in one direction only", () => {
    const wrong: string[] = [];
    for (const [file, targets] of graph) {
      const from = folderOf(file);
      if (from === "") continue;
      for (const target of targets) {
        const to = folderOf(target);
        if (to === from) continue;
        if (to === "" || !(MAY_IMPORT[from] ?? []).includes(to)) wrong.push(`${file} → ${target}`);
      }
    }
    expect(wrong).toEqual([]);
  });

  test("the media paths share only the media types", () => {
    const wrong: string[] = [];
    for (const [file, targets] of graph) {
      const part = mediaPartOf(file);
      if (folderOf(file) !== "media") continue;
      for (const target of targets) {
        if (folderOf(target) !== "media" || target === "./media/types.ts") continue;
        if (mediaPartOf(target) !== part) wrong.push(`${file} → ${target}`);
      }
    }
    expect(wrong).toEqual([]);
  });

  test("only the entry files reach the composition root, and only tests the test helpers", () => {
    const wrong: string[] = [];
    for (const [file, targets] of everything) {
      for (const target of targets) {
        if (folderOf(target) === "app" && folderOf(file) !== "app" && !["./main.tsx", "./App.tsx"].includes(file)) wrong.push(`${file} → ${target}`);
        if (folderOf(target) === "testing" && folderOf(file) !== "testing" && !isTest(file)) wrong.push(`${file} → ${target}`);
      }
    }
    expect(wrong).toEqual([]);
  });
});

test("only the device storage module touches localStorage", () => {
  const users = modules.filter(([, source]) => /\blocalStorage\b/.test(source)).map(([file]) => file);
  expect(users).toEqual(["./platform/deviceStorage.ts"]);
});

test("plain modules stay free of React; components live in .tsx files", () => {
  const plainWithReact = modules
    .filter(([file, source]) => file.endsWith(".ts") && /from\s+["'](react|react-dom|lucide-react)(\/[^"']*)?["']/.test(source))
    .map(([file]) => file);
  expect(plainWithReact).toEqual([]);
  expect(modules.length).toBeGreaterThan(5);
});

describe("one home for each shared piece", () => {
  const usersOf = (pattern: RegExp) => modules.filter(([, source]) => pattern.test(withoutComments(source))).map(([file]) => file);

  test.each([
    ["errorMessage", /\b(?:function|const)\s+errorMessage\b/, ["./base/errors.ts"]],
    ["errorName", /\b(?:function|const)\s+errorName\b/, ["./base/errors.ts"]],
    ["stopStream", /\b(?:function|const)\s+stopStream\b/, ["./base/streams.ts"]],
    ["the overtaken operation", /\bclass\s+Stale\b/, ["./base/generation.ts"]],
    ["the answer to a viewer's refresh request", /["']media:refresh["']/, ["./media/capture/outgoingVideo.ts", "./signalling/events.ts"]],
  ])("%s is defined in one module", (_piece, pattern, homes) => {
    expect(usersOf(pattern)).toEqual(homes);
  });

  test("stores keep their snapshot and listeners in createStore", () => {
    // The microphone's keys still keep their own, for now.
    const own = usersOf(/\blisteners\s*=\s*new Set<\(\) => void>\(\)/).filter((file) => file !== "./media/capture/microphoneKeys.ts");
    expect(own).toEqual(["./ui/store.ts"]);
  });

  test("the room opens no device itself: the microphone and the camera do", () => {
    expect(usersOf(/\bgetUserMedia\s*\(/)).toEqual(["./media/capture/camera.ts", "./media/capture/microphone.ts"]);
  });
});
