// A small HTTP server of the asset table on 127.0.0.1 and a port the system picks: the table's
// paths with the program's content types, and the start page for any other path, as the
// program's app:// scheme answers.
import http from "node:http";
import { buildAssetTable } from "./asset_table.js";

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

export async function startServer(table = buildAssetTable()) {
  const server = http.createServer((req, res) => {
    const key = lookup(table, req.url || "/");
    if (!key) {
      res.writeHead(404).end();
      return;
    }
    const body = table.get(key);
    res.writeHead(200, { "content-type": contentType(key), "content-length": body.length, "cache-control": "no-store" });
    res.end(req.method === "HEAD" ? undefined : body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
