#!/usr/bin/env node
// Writes the front end's own pictures into ui/: the brand image, the default avatar and the
// region flags. Run it after changing a drawing and commit its output with it:
//   node tools/images/gen_images.mjs [UI_DIR]
// The page tests check that the committed files show this script's pictures (decoded pixels, so
// another zlib's bytes pass) and hold its flags.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { flagSvgs } from "./flags.mjs";
import { encodePng, hex, inAny, inCircle, inRoundRect, inSegment, layer, mix, rasterise } from "./raster.mjs";

// The logo: a blue V of two rounded strokes with a lighter node at its right tip. Its ground is
// transparent, so it sits on any surface whether or not the web view blends it.
export function brandImage() {
  const size = 128;
  const top = hex("#3c6bb8");
  const bottom = hex("#2e5aa8");
  const stroke = (x, y) => mix(top, bottom, (y - 30) / 70);
  const layers = [
    layer(inAny(inSegment(34, 38, 64, 94, 19), inSegment(94, 38, 64, 94, 19)), stroke),
    layer(inCircle(94, 38, 12.5), hex("#ffffff")),
    layer(inCircle(94, 38, 8.5), hex("#6f95d4")),
  ];
  return { width: size, height: size, rgba: rasterise(size, size, layers) };
}

// The default avatar: a soft blue square with a person's head and shoulders.
export function avatarImage() {
  const size = 200;
  const figure = hex("#a9bde0");
  const layers = [
    layer(inRoundRect(0, 0, size, size, 0.01), hex("#e8eef8")),
    layer(inCircle(100, 80, 36), figure),
    layer((x, y) => y <= size && (x - 100) ** 2 + ((y - 196) / 0.92) ** 2 <= 76 * 76, figure),
  ];
  return { width: size, height: size, rgba: rasterise(size, size, layers) };
}

// The two raster pictures by their path under ui/: size and RGBA pixels.
export function rasterImages() {
  return new Map([
    ["brand.png", brandImage()],
    ["avatar-default.png", avatarImage()],
  ]);
}

// Table path under ui/ → file content.
export function allImages() {
  const out = new Map();
  for (const [name, image] of rasterImages()) out.set(name, encodePng(image.width, image.height, image.rgba));
  for (const [code, text] of flagSvgs()) out.set(`flags/${code}.svg`, Buffer.from(text, "utf8"));
  return out;
}

function main() {
  const here = path.dirname(fileURLToPath(import.meta.url));
  const ui = path.resolve(process.argv[2] || path.join(here, "../../ui"));
  const images = allImages();
  fs.mkdirSync(path.join(ui, "flags"), { recursive: true });
  // Flags that the script no longer draws go, so the folder holds exactly its output.
  for (const name of fs.readdirSync(path.join(ui, "flags"))) {
    if (name.endsWith(".svg") && !images.has(`flags/${name}`)) fs.rmSync(path.join(ui, "flags", name));
  }
  for (const [name, bytes] of images) fs.writeFileSync(path.join(ui, name), bytes);
  console.log(`gen_images: wrote ${images.size} files into ${ui}`);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) main();
