/*
 * Answers page requests from a table of Brotli-compressed files in memory. serve_asset turns the
 * request path into four candidate keys, looks them up in order by binary search and unpacks the
 * first hit, taking the content type from the key that matched. Each call has its own decoder and
 * buffers, so calls share nothing but the constant table.
 */
#include <brotli/decode.h>

#include <algorithm>

#include "host/context.hpp"

namespace vorla::host {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: in "a%4" the "%" is at 1, 1 + 2 < 3 fails, and it is
    // copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::optional<std::string> decompress(const EmbeddedAsset& asset) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  std::size_t available_in = asset.size;
  const std::uint8_t* next_in = asset.data;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::uint8_t buffer[16384];
  // Each round empties up to 16384 bytes into out. Input that ends too early stops the loop with a
  // "needs more input" result, which counts as failure below.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

}  // namespace

const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view key) {
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const EmbeddedAsset& a, std::string_view k) { return a.path < k; });
  // lower_bound gives the first path not less than the key, which may be a different one.
  if (it == table.end() || it->path != key) return nullptr;
  return &*it;
}

std::string_view mime_type_for(std::string_view path) {
  struct Row {
    std::string_view ext, type;
  };
  static constexpr Row kTypes[] = {{".html", "text/html"},       {".js", "text/javascript"},
                                   {".css", "text/css"},         {".svg", "image/svg+xml"},
                                   {".png", "image/png"}};
  for (const auto& row : kTypes) {
    if (path.ends_with(row.ext)) return row.type;
  }
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(std::span<const EmbeddedAsset> table,
                                       std::string_view request_path) {
  std::string_view raw = request_path;
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  // "/" has lost its only slash by now and becomes the start page.
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  const std::string key = "/" + path;
  // For "/docs/" these are "/docs", "/docs.html", "/docs/index.html" and "/index.html".
  const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
  for (const auto& candidate : candidates) {
    const EmbeddedAsset* asset = find_asset(table, candidate);
    if (!asset) continue;
    auto bytes = decompress(*asset);
    // An entry that does not unpack ends the search; later candidates are not tried.
    if (!bytes) return std::nullopt;
    return ServedAsset{candidate, std::string(mime_type_for(candidate)), std::move(*bytes)};
  }
  return std::nullopt;
}

}  // namespace vorla::host
