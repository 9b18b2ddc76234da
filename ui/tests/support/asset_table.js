// The asset table as the build's generator makes it (tools/assets), read from the same
// ui/asset-table.txt: table path → bytes, with the joined script and stylesheet.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const UI_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

// The build settings a joined entry names, with the build's defaults (client/CMakeLists.txt).
export function defaultSettings() {
  const cmake = fs.readFileSync(path.join(UI_DIR, "../client/CMakeLists.txt"), "utf8");
  const settings = {};
  for (const name of ["VORLA_DEFAULT_API_BASE", "VORLA_WEB_SITE_HOST"]) {
    const m = new RegExp(`set\\(${name} "([^"]*)"`).exec(cmake);
    if (!m) throw new Error(`${name} not found in client/CMakeLists.txt`);
    settings[name] = m[1];
  }
  return settings;
}

function escapeForString(value) {
  return value.replace(/["'\\]/g, "\\$&").replace(/[\u0000-\u001f<>]/g, (c) => `\\x${c.charCodeAt(0).toString(16).padStart(2, "0")}`);
}

function matching(source) {
  const star = source.indexOf("*");
  if (star < 0) return [path.join(UI_DIR, source)];
  const folder = path.join(UI_DIR, source.slice(0, star - 1));
  const ending = source.slice(star + 1);
  return fs
    .readdirSync(folder, { withFileTypes: true })
    .filter((e) => e.isFile() && !e.name.startsWith(".") && e.name.endsWith(ending))
    .map((e) => e.name)
    .sort()
    .map((name) => path.join(folder, name));
}

export function buildAssetTable(settings = defaultSettings()) {
  const table = new Map();
  const lines = fs.readFileSync(path.join(UI_DIR, "asset-table.txt"), "utf8").split("\n");
  for (const line of lines) {
    const words = line.trim().split(/\s+/);
    if (words[0] === "" || words[0].startsWith("#")) continue;
    const [key, source] = words;
    const files = matching(source);
    if (key.endsWith("/")) {
      for (const file of files) table.set(key + path.basename(file), fs.readFileSync(file));
      continue;
    }
    if (!source.includes("*")) {
      table.set(key, fs.readFileSync(files[0]));
      continue;
    }
    let joined = "";
    for (const file of files) {
      joined += fs.readFileSync(file, "utf8");
      if (joined !== "" && !joined.endsWith("\n")) joined += "\n";
    }
    for (const [name, value] of Object.entries(settings)) joined = joined.split(`@${name}@`).join(escapeForString(value));
    if (joined.includes("@VORLA_")) throw new Error(`${key}: a setting is missing`);
    table.set(key, Buffer.from(joined, "utf8"));
  }
  return table;
}
