// The application context: the record the program hands the framework when it builds the
// application (identity, windows, permissions, the embedded front end), and the framework's
// GTK-free work over it: serving a path from the asset table and checking a framework operation
// against the permission lists.
//
// Plain constant data once built; any thread may read it. The asset table's bytes are static
// data of the program (the context never owns them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorla::host {

// One file of the front end, Brotli-compressed, keyed by its path with a leading "/".
struct EmbeddedAsset {
  std::string_view path;
  const std::uint8_t* data;
  std::size_t size;
};

struct WindowConfig {
  std::string label;
  std::string start_page;  // a path of the asset table, e.g. "index.html"
  std::string title;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  bool center = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool fullscreen = false, maximized = false;
  bool visible = true, focus = true, decorations = true;
  bool always_on_top = false;
  bool drag_drop = true;
  bool zoom_hotkeys = false;
};

// One capability: the windows it applies to and the permissions it grants there.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> permissions;
};

// URL patterns ("https://*", "mailto:*") the opener may open; deny wins over allow.
struct OpenerScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct Context {
  std::string product_name;
  std::string version;  // "major.minor.patch"
  std::string identifier;
  std::string description;
  std::vector<WindowConfig> windows;
  std::vector<Capability> capabilities;
  OpenerScope opener_scope;
  std::span<const EmbeddedAsset> assets;  // sorted by path, for exact-match lookup
};

// A file served from the table: its decompressed bytes and content type.
struct ServedAsset {
  std::string path;  // the key that matched
  std::string mime_type;
  std::string bytes;
};

// The entry with exactly this key, or nullptr. The table must be sorted by path.
[[nodiscard]] const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table,
                                              std::string_view key);

// Answers a request path of the application origin: drops one trailing "/", decodes percent
// escapes, then tries the path, path + ".html", path + "/index.html" and "/index.html"; the first
// entry that exists is decompressed. nullopt only when the table has no "/index.html" or an
// entry does not decompress.
[[nodiscard]] std::optional<ServedAsset> serve_asset(std::span<const EmbeddedAsset> table,
                                                     std::string_view request_path);

// "text/html", "text/javascript", "text/css", "image/svg+xml", "image/png", or
// "application/octet-stream".
[[nodiscard]] std::string_view mime_type_for(std::string_view path);

// Whether some capability grants `permission` in window `window`.
[[nodiscard]] bool is_permitted(const Context& context, std::string_view window,
                                std::string_view permission);

// Whether the opener scope lets `url` through (a pattern's "*" matches any run of characters).
[[nodiscard]] bool opener_scope_allows(const OpenerScope& scope, std::string_view url);

}  // namespace vorla::host
