// The built-in kernel baseline: a strict reader for its JSON text and the resolution of the one
// release asset accepted for a platform.
#include "runtime/fetch_stub.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <exception>

#include "ascii.hpp"
#include "carried/carried_data.hpp"
#include "trim.hpp"

namespace vorla::runtime {
namespace {

constexpr std::string_view kBareTag = "1.19.33";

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

// Accepts exactly the baseline's shape: one object of string values plus "assets", an array of
// objects of four strings. Every other event (a number, a null, a nested value, a key given
// twice, an unknown key) stops the parse.
class BaselineReader {
 public:
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() { return false; }
  bool boolean(bool) { return false; }
  bool number_integer(number_integer_t) { return false; }
  bool number_unsigned(number_unsigned_t) { return false; }
  bool number_float(number_float_t, const string_t&) { return false; }
  bool binary(binary_t&) { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  bool start_object(std::size_t) {
    if (where_ == Where::Start) {
      where_ = Where::Top;
      return true;
    }
    if (where_ == Where::Assets) {
      file_.assets.emplace_back();
      entry_seen_ = 0;
      where_ = Where::Entry;
      return true;
    }
    return false;
  }

  bool key(string_t& k) {
    if (where_ == Where::Top) return take_key(k, kTopKeys, top_seen_, top_key_);
    if (where_ == Where::Entry) return take_key(k, kEntryKeys, entry_seen_, entry_key_);
    return false;
  }

  bool string(string_t& v) {
    if (where_ == Where::Top) {
      std::string* field = top_field(top_key_);
      if (field == nullptr) return false;  // "assets" must be an array
      *field = std::move(v);
      return true;
    }
    if (where_ == Where::Entry) {
      AssetEntry& e = file_.assets.back();
      std::array<std::string*, 4> fields{&e.os, &e.arch, &e.name, &e.sha256};
      *fields[entry_key_] = std::move(v);
      return true;
    }
    return false;
  }

  bool start_array(std::size_t) {
    if (where_ != Where::Top || top_field(top_key_) != nullptr) return false;
    where_ = Where::Assets;
    return true;
  }

  bool end_array() {
    if (where_ != Where::Assets) return false;
    where_ = Where::Top;
    return true;
  }

  bool end_object() {
    if (where_ == Where::Entry) {
      if (entry_seen_ != (1u << kEntryKeys.size()) - 1) return false;  // every key is required
      where_ = Where::Assets;
      return true;
    }
    if (where_ == Where::Top) {
      if (top_seen_ != (1u << kTopKeys.size()) - 1) return false;
      where_ = Where::Done;
      return true;
    }
    return false;
  }

  bool complete() const { return where_ == Where::Done; }
  BaselineFile take() { return std::move(file_); }

 private:
  enum class Where { Start, Top, Assets, Entry, Done };
  static constexpr std::array<std::string_view, 8> kTopKeys{
      "tag",       "locked_on",    "locked_tz",            "repo",
      "integrity", "amd64_policy", "download_url_pattern", "assets"};
  static constexpr std::array<std::string_view, 4> kEntryKeys{"os", "arch", "name", "sha256"};

  template <std::size_t N>
  static bool take_key(const string_t& k, const std::array<std::string_view, N>& keys,
                       unsigned& seen, std::size_t& index) {
    for (std::size_t i = 0; i < N; ++i) {
      if (keys[i] != k) continue;
      if ((seen & (1u << i)) != 0) return false;  // a key given twice
      seen |= 1u << i;
      index = i;
      return true;
    }
    return false;  // no other key is accepted
  }

  std::string* top_field(std::size_t index) {
    std::array<std::string*, 7> fields{&file_.tag,       &file_.locked_on,    &file_.locked_tz,
                                       &file_.repo,      &file_.integrity,    &file_.amd64_policy,
                                       &file_.download_url_pattern};
    return index < fields.size() ? fields[index] : nullptr;
  }

  Where where_ = Where::Start;
  BaselineFile file_;
  unsigned top_seen_ = 0;
  unsigned entry_seen_ = 0;
  std::size_t top_key_ = 0;
  std::size_t entry_key_ = 0;
};

bool is_lower_hex_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string expected_name(const Platform& p) {
  std::string name = "mihomo-";
  name += p.os;
  name += "-";
  name += p.arch;
  name += "-v1.19.33.";
  name += p.os == "windows" ? "zip" : "gz";
  return name;
}

const AssetEntry* find_row(const BaselineFile& file, std::string_view os, std::string_view arch) {
  for (const AssetEntry& row : file.assets) {
    if (row.os == os && row.arch == arch) return &row;  // the first matching row counts
  }
  return nullptr;
}

std::string fill_pattern(std::string pattern, std::string_view tag, std::string_view asset) {
  auto replace = [&pattern](std::string_view from, std::string_view to) {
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
  return "BadBaseline";
}

std::string_view builtin_baseline_text() { return carried::kBaselineText; }
std::string_view builtin_download_url_pattern() { return carried::kDownloadUrlPattern; }
std::string_view builtin_geo_manifest_text() { return carried::kGeoManifestText; }

Result<BaselineFile, AssetError> load_baseline(std::string_view text) {
  BaselineReader reader;
  try {
    if (!nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true) ||
        !reader.complete()) {
      return fail(AssetError::BadBaseline);
    }
  } catch (const std::exception&) {
    return fail(AssetError::BadBaseline);
  }
  BaselineFile file = reader.take();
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
  if (tag) {
    std::string_view t = detail::trim_white_space(*tag);
    if (t != kBareTag && t != kPinnedTag) return fail(AssetError::WrongTag);
  }

  const std::string os_lower = detail::to_lower_ascii(detail::trim_white_space(os));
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

  const std::string arch_lower = detail::to_lower_ascii(detail::trim_white_space(arch));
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
