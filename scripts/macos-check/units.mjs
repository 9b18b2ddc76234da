// Lists the translation units that a macOS build compiles, from the compile_commands.json of a
// configured Linux build: each Linux platform file is swapped for its macOS counterpart, the
// Linux-only files and the files that need an Apple framework's headers are left out by name.
// Writes one clang response file a unit (the unit's definitions and include folders, the system
// include folders replaced by the check's own folder of third-party headers) and units.tsv:
//   id <TAB> shown name <TAB> CMake target <TAB> response file
// Usage: node units.mjs BUILD_DIR OUT_DIR THIRD_PARTY_INCLUDE_DIR
import fs from 'node:fs';
import path from 'node:path';

import {FRAMEWORK_FILES, LEFT_OUT, SOURCE_FOLDERS, SWAPS, TEST_FOLDERS} from './lists.mjs';

const [buildDir, outDir, thirdParty] = process.argv.slice(2).map((p) => path.resolve(p));
if (!buildDir || !outDir || !thirdParty) {
  console.error('usage: node units.mjs BUILD_DIR OUT_DIR THIRD_PARTY_INCLUDE_DIR');
  process.exit(2);
}

function die(message) {
  console.error(`macos-check: ${message}`);
  process.exit(1);
}

const cache = fs.readFileSync(path.join(buildDir, 'CMakeCache.txt'), 'utf8');
const home = /^CMAKE_HOME_DIRECTORY:INTERNAL=(.*)$/m.exec(cache);
if (!home) die(`${buildDir}/CMakeCache.txt names no source folder`);
const sourceDir = path.resolve(home[1]);

// The command line as the shell would split it (CMake quotes with "..." and escapes with \).
function splitCommand(text) {
  const words = [];
  let word = null;
  for (let i = 0; i < text.length; ++i) {
    const c = text[i];
    if (c === ' ' || c === '\t' || c === '\n') {
      if (word !== null) words.push(word);
      word = null;
    } else if (c === '\\' && i + 1 < text.length) {
      word = (word ?? '') + text[++i];
    } else if (c === '"') {
      word ??= '';
      for (++i; i < text.length && text[i] !== '"'; ++i) {
        if (text[i] === '\\' && i + 1 < text.length && '"\\$`'.includes(text[i + 1])) ++i;
        word += text[i];
      }
    } else if (c === "'") {
      word ??= '';
      for (++i; i < text.length && text[i] !== "'"; ++i) word += text[i];
    } else {
      word = (word ?? '') + c;
    }
  }
  if (word !== null) words.push(word);
  return words;
}

// Definitions and the project's include folders; everything else (warnings, optimisation, the
// host's own system folders) is the host compiler's business.
function macosFlags(words, directory) {
  const out = [];
  const keepFolder = (flag, dir) => {
    const abs = path.resolve(directory, dir);
    // System folders (/usr/include and the like) would put glibc before macOS's headers.
    if (abs.startsWith('/usr/')) return;
    out.push(flag, abs);
  };
  for (let i = 1; i < words.length; ++i) {
    const w = words[i];
    if (w.startsWith('-D') || w.startsWith('-U')) {
      out.push(w.length > 2 ? w : `${w}${words[++i]}`);
    } else if (w === '-I' || w === '-isystem' || w === '-iquote') {
      keepFolder(w, words[++i]);
    } else if (w.startsWith('-I')) {
      keepFolder('-I', w.slice(2));
    } else if (w.startsWith('-isystem')) {
      keepFolder('-isystem', w.slice('-isystem'.length));
    } else if (w === '-include') {
      out.push(w, path.resolve(directory, words[++i]));
    } else if (w === '-o' || w === '-MF' || w === '-MT' || w === '-MQ') {
      ++i;
    }
  }
  out.push('-isystem', thirdParty);
  return out;
}

function shown(file) {
  // The build folder may lie inside the checkout: generated files are named for the build.
  if (file.startsWith(buildDir + path.sep)) return `<build>/${path.relative(buildDir, file)}`;
  if (file.startsWith(sourceDir + path.sep)) return path.relative(sourceDir, file);
  return file;
}

function targetOf(words) {
  const o = words.indexOf('-o');
  const m = o >= 0 ? /(?:^|\/)CMakeFiles\/([^/]+)\.dir\//.exec(words[o + 1]) : null;
  return m ? m[1] : '-';
}

const db = JSON.parse(fs.readFileSync(path.join(buildDir, 'compile_commands.json'), 'utf8'));
const used = new Set();
const matches = (name, rule) => (rule.endsWith('/') ? name.startsWith(rule) : name === rule);
const units = new Map();  // shown name -> {file, flags, target}
const unknownLinux = [];
const swapped = [];

for (const entry of db) {
  const words = entry.arguments ?? splitCommand(entry.command);
  const file = path.resolve(entry.directory, entry.file);
  let name = shown(file);
  const rule = LEFT_OUT.find(([r]) => matches(name, r));
  if (rule) {
    used.add(rule[0]);
    continue;
  }
  if (name.split('/').some((part) => TEST_FOLDERS.includes(part))) continue;
  if (FRAMEWORK_FILES.some((f) => f.file === name)) continue;  // a build configured on a Mac
  let unitFile = file;
  if (SWAPS[name]) {
    used.add(name);
    unitFile = path.join(sourceDir, SWAPS[name]);
  } else if (name.endsWith('_linux.cpp')) {
    const counterpart = file.replace(/_linux\.cpp$/, '_macos.cpp');
    if (!fs.existsSync(counterpart)) {
      unknownLinux.push(name);
      continue;
    }
    unitFile = counterpart;
    swapped.push(`${name} -> ${shown(counterpart)}`);
  }
  if (!fs.existsSync(unitFile)) {
    die(`the build compiles ${shown(unitFile)}, which is not in the checkout: configure it again`);
  }
  name = shown(unitFile);
  if (!units.has(name)) {
    const flags = macosFlags(words, entry.directory);
    units.set(name, {file: unitFile, flags, target: targetOf(words)});
  }
}
if (unknownLinux.length) {
  die(`Linux files without a *_macos.cpp counterpart: ${unknownLinux.join(', ')}\n` +
      '  add the macOS file, or name the Linux-only file in LEFT_OUT with its reason');
}
for (const name of [...LEFT_OUT.map(([rule]) => rule), ...Object.keys(SWAPS)]) {
  if (!used.has(name)) die(`lists.mjs names ${name}, which the build does not compile`);
}

// The flags of a unit in the same folder, for a macOS file no Linux file stands for.
function neighbourFlags(file) {
  const dir = path.dirname(file);
  for (const u of units.values()) if (path.dirname(u.file) === dir) return u;
  return null;
}

function walk(dir, found) {
  for (const e of fs.readdirSync(dir, {withFileTypes: true})) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) {
      if (!TEST_FOLDERS.includes(e.name)) walk(p, found);
    } else if (e.name.endsWith('_macos.cpp')) {
      found.push(p);
    }
  }
  return found;
}
const macosFiles = SOURCE_FOLDERS.flatMap((d) =>
  fs.existsSync(path.join(sourceDir, d)) ? walk(path.join(sourceDir, d), []) : []);

const frameworkNames = new Set(FRAMEWORK_FILES.map((f) => f.file));
for (const f of FRAMEWORK_FILES) {
  const file = path.join(sourceDir, f.file);
  const header = path.join(sourceDir, f.header);
  if (!fs.existsSync(file) || !fs.existsSync(header)) {
    die(`FRAMEWORK_FILES names a missing file: ${f.file} or ${f.header}`);
  }
  const near = neighbourFlags(header);
  if (!near) die(`no unit beside ${f.header} to take its flags from`);
  units.set(f.header, {file: header, flags: near.flags, target: '-', header: true});
}
for (const file of macosFiles) {
  const name = shown(file);
  if (units.has(name) || frameworkNames.has(name)) continue;
  const near = neighbourFlags(file);
  if (!near) die(`no unit beside ${name} to take its flags from`);
  units.set(name, {file, flags: near.flags, target: near.target});
}

// One argument a line, quoted for clang's response-file reader.
const quote = (a) => `"${a.replace(/\\/g, '\\\\').replace(/"/g, '\\"')}"`;
fs.mkdirSync(path.join(outDir, 'units'), {recursive: true});
const rows = [];
let id = 0;
for (const [name, u] of [...units.entries()].sort(([a], [b]) => (a < b ? -1 : 1))) {
  const n = String(++id).padStart(4, '0');
  const rsp = path.join(outDir, 'units', `${n}.rsp`);
  const language = u.header ? ['-x', 'c++'] : [];
  fs.writeFileSync(rsp, [...u.flags, ...language, '-c', u.file].map(quote).join('\n') + '\n');
  rows.push([n, name, u.target, rsp].join('\t'));
}
fs.writeFileSync(path.join(outDir, 'units.tsv'), rows.join('\n') + '\n');
const notes = [
  ...LEFT_OUT.map(([r, why]) => `${r}: ${why}`),
  `*/${TEST_FOLDERS.join('/, */')}/: test, fuzz and benchmark code, built with the stand-ins only`,
  ...Object.entries(SWAPS).map(([l, m]) => `${l}: a macOS build compiles ${m} instead`),
  ...swapped.map((s) => `${s}: the platform file a macOS build compiles`),
  ...FRAMEWORK_FILES.map((f) => `${f.file}: needs ${f.reason}; checked through ${f.header}`),
];
fs.writeFileSync(path.join(outDir, 'left-out.txt'), notes.join('\n') + '\n');
