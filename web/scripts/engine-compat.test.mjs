// The engine check finds what Chromium 102 lacks and lets through what it has and
// what the code only tests for.
import assert from "node:assert/strict";
import { test } from "node:test";
import { checkScript, checkStyles } from "./engine-compat.mjs";

test("styles: newer functions, selectors, at-rules and properties are found; Chromium 102's own pass", () => {
  const found = checkStyles(
    `.a { background: color-mix(in srgb, var(--accent) 88%, var(--text)); }
.b:has(input:focus-visible) { outline: 2px solid red; }
@container (min-width: 10px) { .c { color: red; } }
.d { text-wrap: balance; }
.e { color: oklch(0.5 0.1 120); }
@supports (color: color-mix(in srgb, red, blue)) { .f { color: color-mix(in srgb, red, blue); } }`,
    "new.css",
  );
  assert.deepEqual(found.map((problem) => problem.replace(/ in ".*"$/, "")), [
    "new.css:1: color-mix()",
    "new.css:2: selector :has",
    "new.css:3: at-rule @container",
    "new.css:4: property text-wrap",
    "new.css:5: oklch()",
  ]);
  assert.deepEqual(
    checkStyles(
      `:root { --x: 1px; } .a:focus-visible { inset: 0; aspect-ratio: 16 / 9; gap: clamp(4px, 1vw, 8px); }
.b::before { -webkit-line-clamp: 2; background: linear-gradient(var(--a), var(--b)); }
@media (prefers-reduced-motion: reduce) { .c { transition: none; } }
@keyframes spin { from { transform: rotate(0deg); } to { transform: rotate(360deg); } }
.d:is(.x, .y):where(.z) { accent-color: red; }`,
      "old.css",
    ),
    [],
  );
});

test("scripts: newer globals and members of global objects are found; feature tests and own names pass", () => {
  const found = checkScript(
    `const { promise } = Promise.withResolvers();
document.startViewTransition(() => {});
const groups = Object.groupBy([], (x) => x);
const set = new CloseWatcher();`,
    "new.js",
  );
  assert.deepEqual(found.map((problem) => problem.replace(/ \(Chromium .*\)$/, "")), [
    "new.js:1: Promise.withResolvers",
    "new.js:2: document.startViewTransition",
    "new.js:3: Object.groupBy",
    "new.js:4: CloseWatcher",
  ]);
  assert.deepEqual(
    checkScript(
      `const copy = structuredClone({});
const later = typeof setImmediate < "u" ? setImmediate : null;
if (Uint8Array.fromBase64) Uint8Array.fromBase64("AA==");
(window.documentPictureInPicture)?.addEventListener("enter", () => {});
const own = { withResolvers: 1, groupBy() {} }; own.groupBy();
function CloseWatcher() {} new CloseWatcher();
navigator.mediaDevices.getDisplayMedia({ video: true });`,
      "old.js",
    ),
    [],
  );
});
