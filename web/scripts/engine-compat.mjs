// Checks the built client against the engine the desktop program ships: Qt 6.4's
// web engine, Chromium 102. Browser tests run in a newer Chromium, so a style or
// script that the program's engine lacks would pass them and still break the
// program's own window (a dropped declaration paints nothing; a missing method
// throws). The data is MDN's browser compatibility data.
//
//   node scripts/engine-compat.mjs DIST_DIR
//
// Styles (every .css file): properties, the functions in values, pseudo-classes
// and pseudo-elements, and at-rules, each looked up and required to exist in
// Chromium 102 without a flag. Declarations inside @supports are the page's own
// feature tests and are left alone.
// Scripts (every .js file): global names (interfaces, built-ins, members of
// window) that the file does not bind itself, and members of the global objects
// and built-ins (navigator.x, document.x, Promise.x, Object.x …). A use that is
// only tested for (typeof, in, a condition, optional chaining) is a feature test
// and passes; any other known exception is listed below with its reason. Members
// of other objects cannot be told apart from the client's own names in built code
// and are left to the tests in the program's own engine.
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { createRequire } from "node:module";
import * as acorn from "acorn";
import postcss from "postcss";

const require = createRequire(import.meta.url);
const bcd = require("@mdn/browser-compat-data");

export const ENGINE = { browser: "chrome", version: 102, name: "Chromium 102" };

// Script names that the built code uses only behind a feature test the check
// cannot follow, with where.
const FEATURE_TESTED = new Map([
  // livekit-client: encoded-frame transforms for end-to-end encryption and frame
  // metadata, used only when its browser test (window.RTCRtpScriptTransform
  // defined, not Chrome) passed; the client turns neither on.
  ["RTCRtpScriptTransform", "livekit-client, behind its own browser test"],
]);

function versionOf(added) {
  if (added === true) return 0;
  if (typeof added !== "string") return Infinity;
  const number = Number.parseFloat(added.replace(/^≤/, ""));
  return Number.isFinite(number) ? number : Infinity;
}

/** The first Chromium version with the feature unflagged (under `prefix` when given), or Infinity. */
function since(compat, prefix = "") {
  const support = compat?.support?.[ENGINE.browser];
  const entries = Array.isArray(support) ? support : support ? [support] : [];
  let first = Infinity;
  for (const entry of entries) {
    if (entry.flags || entry.partial_implementation && entry.notes?.includes("not supported")) continue;
    if ((entry.prefix ?? "") !== prefix || entry.alternative_name) continue;
    if (entry.version_removed) continue;
    first = Math.min(first, versionOf(entry.version_added));
  }
  return first;
}

const supported = (compat, prefix) => since(compat, prefix) <= ENGINE.version;

// -------------------------------------------------------------------------
// Styles.

/** Every entry in `tree` (recursively) whose key is `name`. */
function indexByName(tree, index = new Map()) {
  for (const [key, value] of Object.entries(tree)) {
    if (key === "__compat" || typeof value !== "object" || value === null) continue;
    if (value.__compat) index.set(key, [...(index.get(key) ?? []), value.__compat]);
    indexByName(value, index);
  }
  return index;
}

const cssFunctions = indexByName(bcd.css.types);
// Functions that MDN files under properties rather than types.
for (const [name, entry] of Object.entries(bcd.css.properties)) {
  for (const [key, value] of Object.entries(entry)) {
    if (key !== "__compat" && value?.__compat && !cssFunctions.has(key)) cssFunctions.set(key, [value.__compat]);
  }
  void name;
}

function splitPrefix(name) {
  const match = /^(-(?:webkit|moz|ms|o)-)(.*)$/.exec(name);
  return match ? [match[1], match[2]] : ["", name];
}

function checkProperty(prop, problems, where) {
  if (prop.startsWith("--")) return;
  const [prefix, bare] = splitPrefix(prop.toLowerCase());
  const entry = bcd.css.properties[bare]?.__compat;
  if (!entry) {
    if (!prefix) problems.push(`${where}: unknown property ${prop}`);
    return;
  }
  if (!supported(entry, prefix) && !(prefix && supported(entry, ""))) problems.push(`${where}: property ${prop}`);
}

function checkValue(value, problems, where) {
  for (const [, raw] of value.matchAll(/([a-z-]+)\(/gi)) {
    const [prefix, name] = splitPrefix(raw.toLowerCase());
    if (name === "var" || name === "url") continue;
    const entries = cssFunctions.get(name);
    if (!entries) continue;
    if (!entries.some((entry) => supported(entry, prefix) || supported(entry, ""))) problems.push(`${where}: ${raw}() in "${value}"`);
  }
}

function checkSelector(selector, problems, where) {
  for (const [, colons, raw] of selector.matchAll(/(::?)([a-z-]+)/gi)) {
    const [prefix, name] = splitPrefix(raw.toLowerCase());
    const entry = bcd.css.selectors[name]?.__compat;
    if (!entry) {
      if (!prefix) problems.push(`${where}: unknown selector ${colons}${raw}`);
      continue;
    }
    if (!supported(entry, prefix) && !supported(entry, "")) problems.push(`${where}: selector ${colons}${raw} in "${selector}"`);
  }
}

export function checkStyles(css, file) {
  const problems = [];
  const root = postcss.parse(css, { from: file });
  const insideSupports = (node) => {
    for (let parent = node.parent; parent; parent = parent.parent) {
      if (parent.type === "atrule" && parent.name === "supports") return true;
    }
    return false;
  };
  root.walk((node) => {
    const where = `${file}:${node.source?.start?.line ?? "?"}`;
    if (insideSupports(node)) return;
    if (node.type === "atrule") {
      const entry = bcd.css["at-rules"][node.name.toLowerCase()]?.__compat;
      if (!entry) problems.push(`${where}: unknown at-rule @${node.name}`);
      else if (!supported(entry)) problems.push(`${where}: at-rule @${node.name}`);
      if (node.name !== "supports" && node.name !== "import") checkValue(node.params, problems, where);
    } else if (node.type === "rule") {
      if (node.parent?.type === "atrule" && /keyframes$/.test(node.parent.name)) return;
      checkSelector(node.selector, problems, where);
    } else if (node.type === "decl") {
      checkProperty(node.prop, problems, where);
      checkValue(node.value, problems, where);
    }
  });
  return problems;
}

// -------------------------------------------------------------------------
// Scripts.

// Global objects whose members are looked up, with the interface MDN files them under.
const GLOBAL_OBJECTS = new Map([
  ["navigator", "Navigator"], ["document", "Document"], ["window", "Window"], ["self", "Window"], ["globalThis", "Window"],
  ["performance", "Performance"], ["crypto", "Crypto"], ["screen", "Screen"], ["location", "Location"],
  ["history", "History"], ["localStorage", "Storage"], ["sessionStorage", "Storage"],
]);
const WINDOW_ALIASES = new Set(["window", "self", "globalThis"]);

/** The first Chromium version of a global name (an interface, a built-in or a member of Window), or undefined. */
function globalSince(name) {
  const entry = bcd.api[name]?.__compat ?? bcd.javascript.builtins[name]?.__compat ?? bcd.api.Window[name]?.__compat;
  return entry ? since(entry) : undefined;
}

/** The first Chromium version of `object.member` for a global object or built-in, or undefined. */
function memberSince(object, member) {
  const owner = GLOBAL_OBJECTS.get(object);
  const entry = (owner ? bcd.api[owner]?.[member] : undefined) ?? bcd.api[object]?.[member] ?? bcd.javascript.builtins[object]?.[member] ??
    bcd.javascript.builtins[object]?.[`${member}_static`];
  return entry?.__compat ? since(entry.__compat) : undefined;
}

/** Names bound anywhere in the file: a global of that name is shadowed. */
function boundNames(ast) {
  const names = new Set();
  const bind = (pattern) => {
    if (!pattern) return;
    if (pattern.type === "Identifier") names.add(pattern.name);
    else if (pattern.type === "ObjectPattern") pattern.properties.forEach((p) => bind(p.type === "RestElement" ? p.argument : p.value));
    else if (pattern.type === "ArrayPattern") pattern.elements.forEach(bind);
    else if (pattern.type === "RestElement") bind(pattern.argument);
    else if (pattern.type === "AssignmentPattern") bind(pattern.left);
  };
  const visit = (node) => {
    if (!node || typeof node.type !== "string") return;
    if (node.type === "VariableDeclarator") bind(node.id);
    if ((node.type === "FunctionDeclaration" || node.type === "FunctionExpression" || node.type === "ClassDeclaration" || node.type === "ClassExpression") && node.id) names.add(node.id.name);
    if (node.params) node.params.forEach(bind);
    if (node.type === "CatchClause") bind(node.param);
    if (node.type === "ImportSpecifier" || node.type === "ImportDefaultSpecifier" || node.type === "ImportNamespaceSpecifier") names.add(node.local.name);
    for (const [key, value] of Object.entries(node)) {
      if (key === "loc") continue;
      if (Array.isArray(value)) value.forEach(visit);
      else if (value && typeof value.type === "string") visit(value);
    }
  };
  visit(ast);
  return names;
}

/**
 * Whether `node` is only tested for (typeof x, "x" in y, if (x), x && …, x ? … : …,
 * x?.(…)): a feature test, which is how code runs on engines without the feature.
 */
function tested(node, ancestors, source, name) {
  // Inside the branch that a test of the same name guards: if (X) … X …, typeof X < "u" ? X : …, X && X(…).
  for (let index = ancestors.length - 1; index >= 0; index -= 1) {
    const parent = ancestors[index];
    const inner = ancestors[index + 1] ?? node;
    const guard = (parent.type === "IfStatement" || parent.type === "ConditionalExpression") && parent.consequent === inner ? parent.test
      : parent.type === "LogicalExpression" && parent.operator === "&&" && parent.right === inner ? parent.left : null;
    if (guard && source.slice(guard.start, guard.end).includes(name)) return true;
  }
  let child = node;
  for (let index = ancestors.length - 1; index >= 0; index -= 1) {
    const parent = ancestors[index];
    if (parent.type === "AssignmentExpression" && parent.right === child) {
      child = parent;
      continue;
    }
    if (parent.type === "ParenthesizedExpression" || parent.type === "SequenceExpression") {
      child = parent;
      continue;
    }
    if (parent.type === "UnaryExpression" && parent.operator === "typeof") return true;
    if (parent.type === "BinaryExpression" && parent.operator === "in") return true;
    if ((parent.type === "IfStatement" || parent.type === "ConditionalExpression") && parent.test === child) return true;
    if (parent.type === "LogicalExpression" && parent.left === child) return true;
    if (parent.type === "UnaryExpression" && parent.operator === "!") return true;
    if (parent.type === "BinaryExpression" && /^[!=]==?$/.test(parent.operator)) return true;
    if (parent.type === "ChainExpression" || (parent.type === "MemberExpression" && parent.object === child) ||
        (parent.type === "CallExpression" && parent.callee === child && parent.optional)) {
      if (parent.optional) return true;
      child = parent;
      continue;
    }
    return false;
  }
  return false;
}

export function checkScript(source, file) {
  const problems = [];
  const ast = acorn.parse(source, { ecmaVersion: "latest", sourceType: "module", locations: true, allowHashBang: true });
  const bound = boundNames(ast);
  const seen = new Set();
  const report = (what, first, node) => {
    if (seen.has(what) || FEATURE_TESTED.has(what)) return;
    seen.add(what);
    problems.push(`${file}:${node.loc.start.line}: ${what} (Chromium ${first === Infinity ? "never" : first})`);
  };
  const walk = (node, ancestors) => {
    if (!node || typeof node.type !== "string") return;
    const parent = ancestors.at(-1);
    if (node.type === "MemberExpression" && !node.computed && node.object.type === "Identifier" && node.property.type === "Identifier" &&
        !bound.has(node.object.name)) {
      const object = node.object.name;
      const member = node.property.name;
      const first = WINDOW_ALIASES.has(object) ? globalSince(member) : memberSince(object, member);
      if (first !== undefined && first > ENGINE.version && !tested(node, ancestors, source, member)) report(`${object}.${member}`, first, node);
    }
    if (node.type === "Identifier" && !bound.has(node.name) && parent &&
        !(parent.type === "MemberExpression" && parent.property === node && !parent.computed) &&
        !(parent.type === "Property" && parent.key === node && !parent.computed) &&
        !(parent.type === "MethodDefinition" || parent.type === "PropertyDefinition") &&
        !(parent.type === "LabeledStatement" || parent.type === "BreakStatement" || parent.type === "ContinueStatement")) {
      const first = globalSince(node.name);
      if (first !== undefined && first > ENGINE.version && !tested(node, ancestors, source, node.name)) report(node.name, first, node);
    }
    const below = [...ancestors, node];
    for (const [key, value] of Object.entries(node)) {
      if (key === "loc") continue;
      if (Array.isArray(value)) for (const child of value) walk(child, below);
      else if (value && typeof value.type === "string") walk(value, below);
    }
  };
  walk(ast, []);
  return problems;
}

// -------------------------------------------------------------------------

function files(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : [path];
  });
}

function main() {
  const dist = process.argv[2];
  if (!dist) {
    console.error("usage: node scripts/engine-compat.mjs DIST_DIR");
    process.exit(2);
  }
  const all = files(dist);
  const problems = [];
  let styles = 0;
  let scripts = 0;
  for (const path of all) {
    const name = relative(dist, path);
    if (path.endsWith(".css")) {
      styles += 1;
      problems.push(...checkStyles(readFileSync(path, "utf8"), name));
    } else if (path.endsWith(".js")) {
      scripts += 1;
      problems.push(...checkScript(readFileSync(path, "utf8"), name));
    }
  }
  if (styles === 0 || scripts === 0) {
    console.error(`${dist}: no built styles or scripts to check`);
    process.exit(1);
  }
  if (problems.length) {
    console.error(`Not in ${ENGINE.name}, the desktop program's engine:\n${problems.map((p) => `  ${p}`).join("\n")}`);
    process.exit(1);
  }
  console.log(`${styles} style sheets and ${scripts} scripts use nothing ${ENGINE.name} lacks.`);
}

if (process.argv[1] && import.meta.url.endsWith(process.argv[1].split("/").pop())) main();
