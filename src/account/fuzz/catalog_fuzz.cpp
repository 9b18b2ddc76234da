// The API catalogue reader on arbitrary bytes: a parse never crashes, and what it accepts can be
// raced (probe targets and settings are read from it).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/account/api_race.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto catalog = vorla::desktop::parse_catalog(body);
  if (!catalog) return 0;
  (void)vorla::desktop::catalog_has_lines(*catalog);
  (void)vorla::desktop::catalog_fallback_origin(*catalog, {"https://fallback.test"});
  const auto settings = vorla::desktop::catalog_probe_settings(*catalog);
  for (const auto& entry : catalog->apis) {
    (void)vorla::desktop::probe_targets(entry, "/probe");
    (void)vorla::desktop::normalize_origin(entry.origin);
  }
  (void)settings;
  return 0;
}
