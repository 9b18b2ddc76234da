// The built-in kernel baseline and the resolution of the one release asset the system accepts.
// Everything here is pure: the baseline is parsed again on every call; any thread may call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vorla::runtime {

inline constexpr std::string_view kPinnedTag = "v1.19.33";

struct AssetEntry {
  std::string os;
  std::string arch;
  std::string name;
  std::string sha256;
};

struct BaselineFile {
  std::string tag;
  std::string locked_on;
  std::string locked_tz;
  std::string repo;
  std::string integrity;
  std::string amd64_policy;
  std::string download_url_pattern;
  std::vector<AssetEntry> assets;
};

// The pinned asset for one platform; the caller owns it.
struct OfficialAsset {
  std::string tag;     // always kPinnedTag
  std::string os;      // "darwin", "windows" or "linux"
  std::string arch;    // "amd64" or "arm64"
  std::string name;    // the baseline row's asset name
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::string url;     // the download pattern with tag and asset filled in
};

// Kinds in the order the resolution checks them (input before baseline errors).
enum class AssetError {
  BadBaseline,
  Unsupported,
  Variant,
  WrongTag,
};

[[nodiscard]] std::string_view to_text(AssetError error);

// The baseline text built into this program (1459 bytes of JSON in a full build).
[[nodiscard]] std::string_view builtin_baseline_text();
// The download pattern the baseline must carry, byte for byte.
[[nodiscard]] std::string_view builtin_download_url_pattern();
// The built-in geo manifest: the JSON text naming the two carried geo files with their sizes and
// SHA-256 digests. Served here so that the helper, which links only this package, has it too.
[[nodiscard]] std::string_view builtin_geo_manifest_text();

// Parses a baseline text strictly (duplicate or unknown key, non-string value, trailing text:
// BadBaseline) and checks its fixed values and all six platform rows.
[[nodiscard]] Result<BaselineFile, AssetError> load_baseline(std::string_view text);

// Resolves against the given baseline text; resolve_default_asset uses the built-in one.
[[nodiscard]] Result<OfficialAsset, AssetError> resolve_asset_in(
    std::string_view baseline_text, std::string_view os, std::string_view arch,
    std::optional<std::string_view> tag);

[[nodiscard]] Result<OfficialAsset, AssetError> resolve_default_asset(
    std::string_view os, std::string_view arch, std::optional<std::string_view> tag = std::nullopt);

}  // namespace vorla::runtime
