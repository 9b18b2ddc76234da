// The pictures in ui/ are the generator's output (tools/images): the PNGs show its pixels at its
// sizes (decoded, so a file written by another Node's zlib passes), the flags are its text; the
// flags are the page's region list plus "other"; the two PNGs have their sizes and an alpha channel.
import test from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { UI_DIR } from "./support/asset_table.js";
import { decodePng } from "./support/png.js";
import { allImages, rasterImages } from "../../tools/images/gen_images.mjs";

const REDRAW = "run node tools/images/gen_images.mjs";

test("every committed picture shows what tools/images draws, and nothing else is in flags/", () => {
  for (const [name, want] of rasterImages()) {
    const got = decodePng(fs.readFileSync(path.join(UI_DIR, name)));
    assert.deepEqual([got.width, got.height], [want.width, want.height], `${name} has another size: ${REDRAW}`);
    assert.ok(got.rgba.equals(want.rgba), `${name} shows other pixels: ${REDRAW}`);
  }
  const images = allImages();
  for (const [name, bytes] of images) {
    if (!name.startsWith("flags/")) continue;
    assert.equal(fs.readFileSync(path.join(UI_DIR, name), "utf8"), bytes.toString("utf8"), `${name} differs: ${REDRAW}`);
  }
  const flags = fs.readdirSync(path.join(UI_DIR, "flags")).sort();
  assert.deepEqual(flags, [...images.keys()].filter((k) => k.startsWith("flags/")).map((k) => k.slice(6)).sort());
});

test("the flags are the page's region codes plus other, each an SVG in its own proportions", () => {
  const constants = fs.readFileSync(path.join(UI_DIR, "src/js/00-constants.js"), "utf8");
  const list = /const FLAG_CODES = new Set\(\[([\s\S]*?)\]\)/.exec(constants)[1];
  const codes = [...list.matchAll(/"([a-z]{2})"/g)].map((m) => m[1]);
  assert.equal(codes.length, 66);
  const files = fs.readdirSync(path.join(UI_DIR, "flags")).map((f) => f.replace(/\.svg$/, ""));
  assert.deepEqual(files.sort(), [...codes, "other"].sort());
  for (const code of files) {
    const text = fs.readFileSync(path.join(UI_DIR, "flags", `${code}.svg`), "utf8");
    const m = /^<svg xmlns="http:\/\/www.w3.org\/2000\/svg" width="(\d+)" height="(\d+)" viewBox="0 0 \1 \2">/.exec(text);
    assert.ok(m, `${code}: an svg root with its size`);
    assert.ok(!/<(script|image|foreignObject)|href=|url\((?!#)/i.test(text), `${code}: nothing outside the drawing`);
  }
  assert.equal(
    fs.readFileSync(path.join(UI_DIR, "flags/other.svg"), "utf8"),
    '<svg xmlns="http://www.w3.org/2000/svg" width="900" height="600" viewBox="0 0 900 600"><rect x="0" y="0" width="900" height="600" fill="#F4F4F5"/><circle cx="450" cy="300" r="72" fill="#71717A"/></svg>\n',
  );
});

test("brand.png is 128 by 128 and avatar-default.png 200 by 200, both RGBA", () => {
  for (const [name, size] of [["brand.png", 128], ["avatar-default.png", 200]]) {
    const png = fs.readFileSync(path.join(UI_DIR, name));
    assert.equal(png.subarray(12, 16).toString("ascii"), "IHDR", name);
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20), png[24], png[25]], [size, size, 8, 6], name);
  }
});
