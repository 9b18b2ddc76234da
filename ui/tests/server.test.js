// The test server answers as the program's asset scheme does: the table's paths with their
// content types and the program's Content-Security-Policy, the start page for anything else; and
// its table is the build's.
import test from "node:test";
import assert from "node:assert/strict";
import { buildAssetTable } from "./support/asset_table.js";
import { contentPolicy, startServer } from "./support/server.js";

test("paths, content types and the start-page fallback", async (t) => {
  const table = buildAssetTable();
  const server = await startServer(table);
  t.after(() => server.close());
  const rows = [
    { path: "/", key: "/index.html", type: "text/html" },
    { path: "/assets/index-CQA9YSTq.js", key: "/assets/index-CQA9YSTq.js", type: "text/javascript" },
    { path: "/assets/index-Ce2KiWcG.css", key: "/assets/index-Ce2KiWcG.css", type: "text/css" },
    { path: "/brand.png", key: "/brand.png", type: "image/png" },
    { path: "/flags/other.svg", key: "/flags/other.svg", type: "image/svg+xml" },
    { path: "/flags/zz.svg", key: "/index.html", type: "text/html" },
    { path: "/settings", key: "/index.html", type: "text/html" },
    { path: "/assets/index%2DCe2KiWcG.css", key: "/assets/index-Ce2KiWcG.css", type: "text/css" },
    { path: "/assets/qrcode-generator.js", key: "/assets/qrcode-generator.js", type: "text/javascript" },
  ];
  for (const row of rows) {
    const res = await fetch(server.url + row.path);
    assert.equal(res.status, 200, row.path);
    assert.equal(res.headers.get("content-type"), row.type, row.path);
    assert.equal(res.headers.get("content-security-policy"), contentPolicy(), row.path);
    assert.deepEqual(Buffer.from(await res.arrayBuffer()), table.get(row.key), row.path);
  }
  // The table holds the page, its images and the QR encoder's one file only: no sources, tests
  // or other packages.
  for (const key of table.keys()) {
    assert.match(key, /^\/(index\.html|brand\.png|avatar-default\.png|flags\/[a-z]+\.svg|assets\/index-\w+\.(js|css)|assets\/qrcode-generator\.js)$/);
  }
  const script = table.get("/assets/index-CQA9YSTq.js").toString();
  assert.doesNotMatch(script, /@VORLA_/);
});
