// The built-in kernel baseline: a strict reader for its JSON text and the resolution of the one
// release asset accepted for a platform.
#include "runtime/fetch_stub.hpp"

#include <array>
#include <exception>
#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "base/json_reader.hpp"
#include "base/white_space.hpp"
#include "carried/carried_data.hpp"

namespace vorla::runtime {
namespace {

// Turns an operating system, an architecture and an optional tag into the one release asset, with
// its digest and URL, that the baseline text allows. resolve_asset_in judges the tag first, then
// the system, then the architecture, and only then calls load_baseline, so a refused argument is
// reported ahead of a damaged baseline. load_baseline takes the text whole or not at all:
// read_baseline enforces the JSON shape, then the fixed values and all six platform rows are
// compared. No result is kept between calls, so each resolution that gets past its arguments
// parses the text again.
constexpr std::string_view kBareTag = "1.19.33";

// Holds the canonical spellings used in the baseline rows; aliases such as "macos" or "x86_64" are
// mapped to them before a row is looked up.
struct Platform {
  std::string_view os;
  std::string_view arch;
};
// The order in which every row of the baseline is checked.
constexpr std::array<Platform, 6> kPlatforms{{{"windows", "amd64"},
                                             {"windows", "arm64"},
                                             {"darwin", "amd64"},
                                             {"darwin", "arm64"},
                                             {"linux", "amd64"},
                                             {"linux", "arm64"}}};

// Reads `keys` (every one required, no other allowed, each a text) of an object into `fields`, in
// the same order; false for any other shape.
template <std::size_t N>
bool read_texts(const nlohmann::json& object, const std::array<std::string_view, N>& keys,
                const std::array<std::string*, N>& fields, std::size_t other_keys = 0) {
  // The exact member count, together with finding every key below, is what rules out unknown keys:
  // a row with the four entry keys plus "note" has size 5 and fails here. other_keys makes room
  // for members the caller checks itself.
  if (!object.is_object() || object.size() != N + other_keys) return false;
  for (std::size_t i = 0; i < N; ++i) {
    const auto it = object.find(std::string(keys[i]));
    if (it == object.end() || !it->is_string()) return false;
    *fields[i] = it->get_ref<const std::string&>();
  }
  return true;
}

// Exactly the baseline's shape: one object of seven texts plus "assets", an array of objects of
// four texts. Anything else (a number, a null, a nested value, an unknown key, a key given twice
// anywhere) refuses it.
std::optional<BaselineFile> read_baseline(std::string_view text) {
  static constexpr std::array<std::string_view, 7> kTopKeys{
      "tag",       "locked_on",    "locked_tz",           "repo",
      "integrity", "amd64_policy", "download_url_pattern"};
  static constexpr std::array<std::string_view, 4> kEntryKeys{"os", "arch", "name", "sha256"};
  const std::optional<nlohmann::json> doc = parse_json(text);
  if (!doc) return std::nullopt;
  BaselineFile file;
  if (!read_texts(*doc, kTopKeys,
                  {&file.tag, &file.locked_on, &file.locked_tz, &file.repo, &file.integrity,
                   &file.amd64_policy, &file.download_url_pattern},
                  /*other_keys=*/1)) {
    return std::nullopt;
  }
  // Seven known keys and a count of eight still allow the last member any name, so its name and
  // type are tested here.
  auto assets = doc->find("assets");
  if (assets == doc->end() || !assets->is_array()) return std::nullopt;
  for (const nlohmann::json& entry : *assets) {
    // The row is appended before it is read; a half-filled one never gets out, because a failed
    // read drops the whole file.
    AssetEntry& e = file.assets.emplace_back();
    if (!read_texts(entry, kEntryKeys, {&e.os, &e.arch, &e.name, &e.sha256})) return std::nullopt;
  }
  return file;
}

// Stricter than verify_sha256_bytes: upper-case digits and a "sha256:" prefix are both refused, so
// a baseline digest has a single spelling.
bool is_lower_hex_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// windows/amd64 gives "mihomo-windows-amd64-v1.19.33.zip", linux/arm64 gives
// "mihomo-linux-arm64-v1.19.33.gz". The version is written out here, so it has to change together
// with kBareTag, kPinnedTag and the baseline text.
std::string expected_name(const Platform& p) {
  std::string name = "mihomo-";
  name += p.os;
  name += "-";
  name += p.arch;
  name += "-v1.19.33.";
  name += p.os == "windows" ? "zip" : "gz";
  return name;
}

// The result points into file.assets: it is valid only while that file lives and its rows are not
// changed. Without a matching row it is nullptr.
const AssetEntry* find_row(const BaselineFile& file, std::string_view os, std::string_view arch) {
  for (const AssetEntry& row : file.assets) {
    if (row.os == os && row.arch == arch) return &row;  // the first matching row counts
  }
  return nullptr;
}

std::string fill_pattern(std::string pattern, std::string_view tag, std::string_view asset) {
  auto replace = [&pattern](std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a value that contained its own placeholder
    // would not be expanded again and the loop still ends.
    for (std::size_t at = pattern.find(from); at != std::string::npos;
         at = pattern.find(from, at + to.size())) {
      pattern.replace(at, from.size(), to);
    }
  };
  replace("{tag}", tag);
  replace("{asset}", asset);
  return pattern;
}

}  // namespace

std::string_view to_text(AssetError error) {
  switch (error) {
    case AssetError::BadBaseline:
      return "BadBaseline";
    case AssetError::Unsupported:
      return "Unsupported";
    case AssetError::Variant:
      return "Variant";
    case AssetError::WrongTag:
      return "WrongTag";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "BadBaseline";
}

std::string_view builtin_baseline_text() { return carried::kBaselineText; }
std::string_view builtin_download_url_pattern() { return carried::kDownloadUrlPattern; }
std::string_view builtin_geo_manifest_text() { return carried::kGeoManifestText; }

Result<BaselineFile, AssetError> load_baseline(std::string_view text) {
  std::optional<BaselineFile> read;
  try {
    read = read_baseline(text);
  } catch (const std::exception&) {  // allocation
    return fail(AssetError::BadBaseline);
  }
  if (!read) return fail(AssetError::BadBaseline);
  BaselineFile file = std::move(*read);
  // Exactly six rows, combined with the six distinct lookups below, leave no room for a duplicate
  // or a foreign platform: a second linux/amd64 row in place of linux/arm64 passes the count, but
  // then the linux/arm64 lookup finds nothing.
  if (file.tag != kPinnedTag || file.locked_on != "2026-10-28" ||
      file.locked_tz != "Asia/Hong_Kong" || file.repo != "MetaCubeX/mihomo" ||
      file.integrity != "github_release_asset_digest" ||
      file.amd64_policy != "default_asset_only" ||
      file.download_url_pattern != builtin_download_url_pattern() || file.assets.size() != 6) {
    return fail(AssetError::BadBaseline);
  }
  // Every platform's row is checked, so one damaged row fails the baseline for all of them.
  for (const Platform& p : kPlatforms) {
    const AssetEntry* row = find_row(file, p.os, p.arch);
    if (row == nullptr || row->name != expected_name(p) ||
        row->name.find("compatible") != std::string::npos || !is_lower_hex_digest(row->sha256)) {
      return fail(AssetError::BadBaseline);
    }
  }
  return file;
}

Result<OfficialAsset, AssetError> resolve_asset_in(std::string_view baseline_text,
                                                   std::string_view os, std::string_view arch,
                                                   std::optional<std::string_view> tag) {
  // No tag means the pinned version, while an empty tag is compared like any other and refused.
  // Case counts: "V1.19.33" is WrongTag.
  if (tag) {
    std::string_view t = trim_white_space(*tag);
    if (t != kBareTag && t != kPinnedTag) return fail(AssetError::WrongTag);
  }

  const std::string os_lower = to_ascii_lower(trim_white_space(os));
  if (os_lower.find("compatible") != std::string::npos) return fail(AssetError::Variant);
  std::string_view canonical_os;
  if (os_lower == "darwin" || os_lower == "macos" || os_lower == "osx") {
    canonical_os = "darwin";
  } else if (os_lower == "windows" || os_lower == "win32") {
    canonical_os = "windows";
  } else if (os_lower == "linux") {
    canonical_os = "linux";
  } else {
    return fail(AssetError::Unsupported);
  }

  const std::string arch_lower = to_ascii_lower(trim_white_space(arch));
  // Searched before the exact names, so that "amd64-v3" is reported as Variant; "386" holds no
  // marker and falls through to Unsupported.
  for (std::string_view marker : {"compatible", "-v1", "-v2", "-v3", "go1"}) {
    if (arch_lower.find(marker) != std::string::npos) return fail(AssetError::Variant);
  }
  std::string_view canonical_arch;
  if (arch_lower == "amd64" || arch_lower == "x86_64") {
    canonical_arch = "amd64";
  } else if (arch_lower == "arm64" || arch_lower == "aarch64") {
    canonical_arch = "arm64";
  } else {
    return fail(AssetError::Unsupported);
  }

  auto file = load_baseline(baseline_text);
  if (!file) return fail(file.error());
  // row points into file, which therefore has to stay alive until the fields are copied into asset
  // below.
  const AssetEntry* row = find_row(*file, canonical_os, canonical_arch);
  if (row == nullptr) return fail(AssetError::BadBaseline);

  OfficialAsset asset;
  asset.tag = std::string(kPinnedTag);
  asset.os = std::string(canonical_os);
  asset.arch = std::string(canonical_arch);
  asset.name = row->name;
  asset.sha256 = row->sha256;
  asset.url = fill_pattern(file->download_url_pattern, kPinnedTag, row->name);
  return asset;
}

Result<OfficialAsset, AssetError> resolve_default_asset(std::string_view os,
                                                        std::string_view arch,
                                                        std::optional<std::string_view> tag) {
  return resolve_asset_in(builtin_baseline_text(), os, arch, tag);
}

}  // namespace vorla::runtime
