// Run before the page tests: the Node that runs them, the pinned packages and the browser, each
// failure with what to do, instead of an error deep inside the first test. Written for any Node
// from 14 on, so an old one still gets the message.
//   node tests/check-node.mjs   (from ui/)
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const UI = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const manifest = JSON.parse(fs.readFileSync(path.join(UI, "package.json"), "utf8"));
const problems = [];

// "1.2.3" or "v1.2" → [1, 2, 3] / [1, 2, 0]
function parts(version) {
  const [major = 0, minor = 0, patch = 0] = version.replace(/^[^\d]*/, "").split(".").map((n) => parseInt(n, 10) || 0);
  return [major, minor, patch];
}

function atLeast(have, want) {
  const a = parts(have);
  const b = parts(want);
  for (let i = 0; i < 3; i++) if (a[i] !== b[i]) return a[i] > b[i];
  return true;
}

function minimumOf(range, who) {
  const m = /^>=\s*([\d.]+)$/.exec(String(range || "").trim());
  if (!m) problems.push(`${who}: cannot read the Node range ${JSON.stringify(range)}`);
  return m ? m[1] : "0";
}

const node = process.versions.node;
const wanted = minimumOf(manifest.engines && manifest.engines.node, "ui/package.json engines.node");
if (!atLeast(node, wanted)) {
  problems.push(`Node.js ${node} is too old: the page tests need ${wanted} or newer (Debian 12's nodejs is 18.19 or later).`);
}

const pinned = Object.assign({}, manifest.dependencies, manifest.devDependencies);
for (const [name, version] of Object.entries(pinned)) {
  let installed = null;
  try {
    installed = JSON.parse(fs.readFileSync(path.join(UI, "node_modules", name, "package.json"), "utf8"));
  } catch (_) {
    problems.push(`${name} ${version} is not installed: run scripts/setup (npm ci in ui/).`);
    continue;
  }
  if (installed.version !== version) {
    problems.push(`${name} ${installed.version} is installed, ${version} is pinned: run scripts/setup (npm ci in ui/).`);
    continue;
  }
  const needs = installed.engines && installed.engines.node;
  if (needs && !atLeast(node, minimumOf(needs, name))) {
    problems.push(`${name} ${version} needs Node.js ${needs}; this is ${node}.`);
  }
}

const chromium = process.env.VORLA_CHROMIUM || "/usr/bin/chromium";
try {
  fs.accessSync(chromium, fs.constants.X_OK);
} catch (_) {
  problems.push(`${chromium} is not an executable browser: run scripts/setup (Debian's chromium), or set VORLA_CHROMIUM.`);
}

if (problems.length > 0) {
  for (const p of problems) console.error(`page tests: ${p}`);
  process.exit(1);
}
