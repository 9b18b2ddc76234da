// The fake host's command table is the desktop program's: read from its sources, every command
// with the same argument keys and kinds; and the check that the fake host applies to each call.
import test from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { UI_DIR } from "./support/asset_table.js";
import { COMMANDS, checkCall } from "./support/command_table.js";

const PROGRAM = path.join(UI_DIR, "../src");

// The program's files under src/ that satisfy test (by path and text), wherever the tree keeps them.
function programFiles(test, dir = PROGRAM) {
  const found = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) found.push(...programFiles(test, full));
    else if (/\.(hpp|cpp)$/.test(entry.name) && test(full, () => fs.readFileSync(full, "utf8"))) found.push(full);
  }
  return found;
}

function theOne(what, files) {
  assert.equal(files.length, 1, `one ${what} under src/, found: ${files.join(", ")}`);
  return fs.readFileSync(files[0], "utf8");
}
const KINDS = {
  "std::string": "text",
  "std::int64_t": "integer",
  "std::optional<std::string>": "optionalText",
  "std::vector<std::int64_t>": "integerList",
};

function programTable() {
  const header = theOne("command_args.hpp", programFiles((file) => path.basename(file) === "command_args.hpp"));
  const shapes = {};
  for (const [, name, body] of header.matchAll(/struct (\w+) \{([\s\S]*?)\n\};/g)) {
    const members = {};
    for (const [, type, declarators] of body.matchAll(/^\s+(std::[\w:<>]+) ([^;(]+);$/gm)) {
      for (const d of declarators.split(",")) members[d.replace(/=.*$/, "").trim()] = KINDS[type] ?? `unknown ${type}`;
    }
    const args = {};
    for (const [, key, member] of body.matchAll(/arg\("(\w+)", &\w+::(\w+)\)/g)) args[key] = members[member];
    shapes[name] = args;
  }
  const table = theOne("command table", programFiles((file, text) => file.endsWith(".cpp") && text().includes('CommandEntry{"')));
  const commands = {};
  for (const [, name, shape] of table.matchAll(/CommandEntry\{"(\w+)",\s*k\w+,\s*&run_(?:command|pending)<(\w+)/g)) {
    assert.ok(shape in shapes, `argument shape ${shape} of ${name}`);
    commands[name] = shapes[shape];
  }
  return commands;
}

test("the fake host's table matches the program's command table", () => {
  const program = programTable();
  assert.equal(Object.keys(program).length, 44);
  assert.deepEqual(
    Object.entries(COMMANDS).map(([n, a]) => [n, Object.entries(a)]),
    Object.entries(program).map(([n, a]) => [n, Object.entries(a)]),
  );
});

test("the fake host refuses calls that the table does not allow", () => {
  const rows = [
    { name: "fits", cmd: "login", args: { email: "a", password: "b", apiBase: "c" }, bad: false },
    { name: "unknown command", cmd: "Login", args: {}, bad: true },
    { name: "missing key", cmd: "login", args: { email: "a", password: "b" }, bad: true },
    { name: "extra key", cmd: "load_nodes", args: { x: 1 }, bad: true },
    { name: "text as integer", cmd: "load_ticket", args: { id: "3" }, bad: true },
    { name: "fraction", cmd: "load_ticket", args: { id: 3.5 }, bad: true },
    { name: "beyond 64 bits", cmd: "load_ticket", args: { id: 2 ** 64 }, bad: true },
    { name: "optional text missing", cmd: "place_order", args: { planId: 1, period: "p" }, bad: false },
    { name: "optional text null", cmd: "place_order", args: { planId: 1, period: "p", couponCode: null }, bad: false },
    { name: "list of integers", cmd: "load_notices", args: { today: "2025-03-01", sessionHidden: [1, 2] }, bad: false },
    { name: "list with a text", cmd: "load_notices", args: { today: "2025-03-01", sessionHidden: ["1"] }, bad: true },
    { name: "not an object", cmd: "load_prefs", args: [], bad: true },
  ];
  for (const row of rows) assert.equal(checkCall(row.cmd, row.args) !== null, row.bad, row.name);
});
