// Links the TUN helper vorlane-tun-helper for aarch64-macos from the check's objects, with zig's
// libc++ and libSystem, and checks that the result is a Mach-O arm64 executable. The objects and
// libraries are those of the build's own link of the helper (ninja -t commands). What no macOS
// build exists for here (third-party libraries, the files in FRAMEWORK_FILES) leaves symbols
// undefined: each one must come from one of those, or the check fails.
// Usage: node link_helper.mjs BUILD_DIR WORK_DIR ZIG
import {execFileSync, spawnSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import {FRAMEWORK_FILES} from './lists.mjs';

const [buildDir, workDir, zig] = process.argv.slice(2);
const program = 'vorlane-tun-helper';

function die(message) {
  console.error(`macos-check: ${message}`);
  process.exit(1);
}

// The build's link command of the helper: the last command ninja runs for it.
const commands = execFileSync('ninja', ['-C', buildDir, '-t', 'commands', `bin/${program}`],
                              {encoding: 'utf8', maxBuffer: 64 << 20}).trim().split('\n');
const link = commands[commands.length - 1];
if (!link.includes(`-o bin/${program}`)) die(`no link command for bin/${program} in ${buildDir}`);

const targets = new Set();
const libraries = [];  // third-party shared libraries of the Linux link
for (const word of link.split(/\s+/)) {
  let m;
  if ((m = /(?:^|\/)CMakeFiles\/([^/]+)\.dir\/.*\.o$/.exec(word))) targets.add(m[1]);
  else if ((m = /(?:^|\/)lib([^/]+)\.a$/.exec(word))) targets.add(m[1]);
  else if (/\.so(\.[0-9.]+)?$/.test(word)) libraries.push(word);
  else if ((m = /^-l(.+)$/.exec(word))) {
    const file = execFileSync('gcc', [`-print-file-name=lib${m[1]}.so`], {encoding: 'utf8'});
    libraries.push(file.trim());
  }
}

const objects = [];
for (const line of fs.readFileSync(path.join(workDir, 'units.tsv'), 'utf8').trim().split('\n')) {
  const [id, , target] = line.split('\t');
  if (targets.has(target)) objects.push(path.join(workDir, 'obj', `${id}.o`));
}
if (!objects.length) die(`no objects of ${[...targets].join(', ')} among the checked units`);

const out = path.join(workDir, program);
fs.rmSync(out, {force: true});
const cache = path.join(workDir, 'zig-cache');  // as the compile step keeps it
const linked = spawnSync(zig, ['c++', '-target', 'aarch64-macos', ...objects, '-o', out], {
  encoding: 'utf8',
  maxBuffer: 64 << 20,
  env: {...process.env, ZIG_GLOBAL_CACHE_DIR: cache, ZIG_LOCAL_CACHE_DIR: cache},
});

if (linked.status === 0) {
  // mach_header_64: magic 0xfeedfacf, cputype CPU_TYPE_ARM64, filetype MH_EXECUTE.
  const header = Buffer.alloc(16);
  const fd = fs.openSync(out, 'r');
  fs.readSync(fd, header, 0, 16, 0);
  fs.closeSync(fd);
  if (header.readUInt32LE(0) !== 0xfeedfacf || header.readUInt32LE(4) !== 0x0100000c ||
      header.readUInt32LE(12) !== 2) {
    die(`${out} is not a Mach-O arm64 executable`);
  }
  console.log(`macos-check: ${program} links for aarch64-macos: ${out} is a Mach-O arm64 ` +
              'executable');
  process.exit(0);
}

const undefinedSymbols = [...new Set(
    [...(linked.stderr + linked.stdout).matchAll(/undefined reference to symbol '([^']+)'/g)]
        .map((m) => m[1].replace(/^_/, '')))];  // Mach-O puts "_" before every C name
if (!undefinedSymbols.length) die(`${program} does not link for aarch64-macos:\n${linked.stderr}`);

// Where each missing symbol comes from: a third-party library (what its Linux build defines) or
// a framework file of ours. Names are compared demangled, without symbol versions and with
// libc++'s and libstdc++'s inline namespaces taken out; C++ names also by their qualified name
// alone, as the two standard libraries spell some parameter types differently.
const normal = (s) => s.replace(/@.*$/, '').replace(/\[abi:[^\]]*\]/g, '')
                          .replace(/std::__(?:1|cxx11)::/g, 'std::').replace(/\s+/g, ' ').trim();
const bare = (s) => normal(s).replace(/\(.*$/, '');
const origins = new Map();
const note = (origin, symbol) => origins.set(origin, [...(origins.get(origin) ?? []), symbol]);
const defined = libraries.map((lib) => {
  const names = new Set();
  const listing = execFileSync('nm', ['-D', '--defined-only', '-C', lib],
                               {encoding: 'utf8', maxBuffer: 256 << 20});
  for (const line of listing.split('\n')) {
    const m = /^\S+ \S (.+)$/.exec(line);
    if (m) names.add(normal(m[1])).add(bare(m[1]));
  }
  return {name: path.basename(lib).replace(/\.so.*$/, ''), names};
});
const demangled = execFileSync('c++filt', {input: undefinedSymbols.join('\n'), encoding: 'utf8'})
                      .split('\n');
const unexplained = [];
undefinedSymbols.forEach((symbol, i) => {
  const name = demangled[i];
  const lib = defined.find((d) => d.names.has(normal(name)) || d.names.has(bare(name)));
  const framework = FRAMEWORK_FILES.find((f) => f.provides.some((p) => name.startsWith(p)));
  if (framework) note(`${framework.file}, which needs ${framework.reason}`, name);
  else if (lib) note(lib.name, name);
  else unexplained.push(name);
});
if (unexplained.length) {
  die(`${program} misses symbols that no left-out library or file provides:\n  ` +
      unexplained.join('\n  '));
}
console.log(`macos-check: ${program} links for aarch64-macos except for what has no macOS build ` +
            `here (our code, libc++ and libSystem resolve the rest):`);
for (const [origin, symbols] of origins) {
  console.log(`  ${origin}: ${symbols.length} symbols, e.g. ${symbols.slice(0, 3).join('; ')}`);
}
