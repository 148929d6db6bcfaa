// Prints the failures of a CTest run in a few lines, for the end of a long log:
// each failed Node test (TAP) with its error, each GoogleTest failure with its
// first lines and each failed Vitest case.
//   node scripts/lib/failure-digest.mjs build/Testing/Temporary/LastTest.log [budget]
// `budget` is the most characters printed in all (default 1800); every
// failure gets its share, so one long message cannot hide the others.
import { readFileSync } from "node:fs";

const [file, budgetArgument] = process.argv.slice(2);
if (!file) {
  console.error("usage: failure-digest.mjs LOG_FILE [BUDGET]");
  process.exit(2);
}
const budget = Number(budgetArgument ?? 1800);
// Without colour codes: Vitest colours its report even when it is not on a terminal.
const lines = readFileSync(file, "utf8").replace(/\x1b\[[0-9;]*m/g, "").split("\n");
const indentOf = (line) => line.length - line.trimStart().length;
const oneLine = (text) => text.replace(/\s+/g, " ").trim();

// A YAML scalar as Node's TAP reporter writes it: 'quoted', "quoted", plain, or a
// block (|-, |, >-) whose lines are indented deeper than its key.
function yamlValue(block, index, keyIndent, raw) {
  if (/^[|>][-+]?$/.test(raw)) {
    const body = [];
    for (let i = index + 1; i < block.length && (block[i].trim() === "" || indentOf(block[i]) > keyIndent); i++) {
      body.push(block[i].trim());
    }
    return body.join("\n");
  }
  if (raw.startsWith("'") && raw.endsWith("'")) return raw.slice(1, -1).replaceAll("''", "'");
  if (raw.startsWith('"') && raw.endsWith('"')) {
    try {
      return JSON.parse(raw);
    } catch {
      return raw.slice(1, -1);
    }
  }
  return raw;
}

function tapFailure(index) {
  const indent = indentOf(lines[index]);
  const name = lines[index].trim().replace(/^not ok \d+ - /, "");
  const block = [];
  let i = index + 1;
  if (lines[i]?.trim() !== "---") return { name, error: "" };
  for (i += 1; i < lines.length && !(lines[i].trim() === "..." && indentOf(lines[i]) === indent + 2); i++) {
    block.push(lines[i]);
  }
  const fields = {};
  block.forEach((line, at) => {
    const match = /^(\s*)(\w+): ?(.*)$/.exec(line);
    if (match && match[1].length === indent + 2) fields[match[2]] = yamlValue(block, at, match[1].length, match[3]);
  });
  // A suite that failed because a test inside it did says nothing new.
  if (fields.failureType === "subtestsFailed") return null;
  // Where in the test file it failed: the first stack frame there, else the test's own place.
  const where = /[\w.-]+\.test\.[cm]?[jt]s:\d+/.exec(fields.stack ?? "")?.[0] ?? fields.location?.split("/").pop();
  return { name, error: oneLine([fields.error, where].filter(Boolean).join(" at ")) };
}

const failures = [];
for (let i = 0; i < lines.length; i++) {
  const line = lines[i];
  if (/^\s*not ok \d+ - /.test(line)) {
    const failure = tapFailure(i);
    if (failure) failures.push(failure);
  } else if (/^\[  FAILED  \] \S+ \(\d+ ms\)$/.test(line)) {
    const name = line.slice("[  FAILED  ] ".length).replace(/ \(\d+ ms\)$/, "");
    // The assertion's report comes before: from its "Failure" line up to here.
    let start = i;
    while (start > 0 && !/: Failure$/.test(lines[start]) && !lines[start].startsWith("[ RUN      ]")) start--;
    failures.push({ name, error: oneLine(lines.slice(start, Math.min(i, start + 6)).join(" ")) });
  } else if (/^\s*(FAIL|×) .+ > /.test(line)) {
    failures.push({ name: oneLine(line).replace(/^(FAIL|×) /, ""), error: oneLine(lines[i + 1] ?? "") });
  }
}

if (failures.length === 0) {
  console.log("No failed test case was found in the log: see the output above.");
} else {
  const share = Math.max(300, Math.floor(budget / failures.length) - 4);
  console.log(`Failures in short (${failures.length}; the whole output is above):`);
  for (const { name, error } of failures) {
    const text = `${name}: ${error || "(no message)"}`;
    console.log(`✗ ${text.length > share ? `${text.slice(0, share - 1)}…` : text}`);
  }
}
