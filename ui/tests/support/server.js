// A small HTTP server of the asset table on 127.0.0.1 and a port the system picks: the table's
// paths with the program's content types, and the start page for any other path, as the
// program's app:// scheme answers.
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { UI_DIR, buildAssetTable } from "./asset_table.js";

// The program's Content-Security-Policy, read from the host's source, so every page test runs
// under the policy the window sends.
export function contentPolicy() {
  const source = fs.readFileSync(path.join(UI_DIR, "../host/src/gtk/content_policy.hpp"), "utf8");
  const m = /kContentSecurityPolicy\[\] =([\s\S]*?");/.exec(source);
  if (!m) throw new Error("kContentSecurityPolicy not found in host/src/gtk/content_policy.hpp");
  return [...m[1].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((p) => p[1]).join("");
}

const TYPES = [
  [".html", "text/html"],
  [".js", "text/javascript"],
  [".css", "text/css"],
  [".svg", "image/svg+xml"],
  [".png", "image/png"],
];

export function contentType(key) {
  const row = TYPES.find(([ending]) => key.endsWith(ending));
  return row ? row[1] : "application/octet-stream";
}

// The table entry a request path is answered with (the program's lookup order).
export function lookup(table, requestPath) {
  let p = requestPath.split("?")[0].split("#")[0];
  if (p.endsWith("/")) p = p.slice(0, -1);
  try {
    p = decodeURIComponent(p);
  } catch (_) {
    // A broken escape is kept as it is.
  }
  if (p === "") p = "/index.html";
  if (!p.startsWith("/")) p = `/${p}`;
  for (const candidate of [p, `${p}.html`, `${p}/index.html`, "/index.html"]) {
    if (table.has(candidate)) return candidate;
  }
  return null;
}

export async function startServer(table = buildAssetTable(), policy = contentPolicy()) {
  const server = http.createServer((req, res) => {
    const key = lookup(table, req.url || "/");
    if (!key) {
      res.writeHead(404).end();
      return;
    }
    const body = table.get(key);
    res.writeHead(200, {
      "content-type": contentType(key),
      "content-length": body.length,
      "cache-control": "no-store",
      "content-security-policy": policy,
    });
    res.end(req.method === "HEAD" ? undefined : body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
