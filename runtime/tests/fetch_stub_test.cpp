// Asset resolution against the built-in baseline, and the strict baseline reader against damaged
// texts: one bad row must fail the baseline for every platform.
#include "runtime/fetch_stub.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "runtime/sha256_stub.hpp"

namespace vorla::runtime {
namespace {

// Checks platform resolution and the strictness of the baseline reader. The first test runs a
// table of these cases against the built-in text, where want holds either the asset name or the
// expected error. The LoadBaseline tests use a generated text instead: row and baseline_with build
// a valid baseline, and replaced makes an edit in it. Each damaged text has to fail both
// load_baseline and the resolution of all six platforms, even where the edit touched a single row.
struct ResolveCase {
  const char* name;
  const char* os;
  const char* arch;
  std::optional<const char*> tag;
  std::variant<const char*, AssetError> want;  // asset name, or the error
  const char* want_os = "";
  const char* want_arch = "";
};

// Cases with two faults pin the order of the checks: "freebsd" with tag "v1.19.34" must give
// WrongTag, and "plan9" with "amd64-v2" must give Unsupported, because the system is judged before
// the architecture's variant marker.
TEST(ResolveDefaultAsset, MapsPlatformsAndRefusesInOrder) {
  const ResolveCase cases[] = {
      {"macOS ARM64 no tag", "macOS", "ARM64", std::nullopt, "mihomo-darwin-arm64-v1.19.33.gz",
       "darwin", "arm64"},
      {"padded darwin aarch64 bare tag", " darwin ", "aarch64", "1.19.33",
       "mihomo-darwin-arm64-v1.19.33.gz", "darwin", "arm64"},
      {"osx tag with trailing space", "osx", "arm64", "v1.19.33 ",
       "mihomo-darwin-arm64-v1.19.33.gz", "darwin", "arm64"},
      {"windows x86_64", "windows", "x86_64", "v1.19.33", "mihomo-windows-amd64-v1.19.33.zip",
       "windows", "amd64"},
      {"win32 amd64", "win32", "amd64", std::nullopt, "mihomo-windows-amd64-v1.19.33.zip",
       "windows", "amd64"},
      {"windows arm64", "Windows", "arm64", std::nullopt, "mihomo-windows-arm64-v1.19.33.zip",
       "windows", "arm64"},
      {"darwin amd64", "darwin", "AMD64", std::nullopt, "mihomo-darwin-amd64-v1.19.33.gz",
       "darwin", "amd64"},
      {"linux x86_64", "LINUX", "x86_64", std::nullopt, "mihomo-linux-amd64-v1.19.33.gz", "linux",
       "amd64"},
      {"linux aarch64", "linux", "aarch64", std::nullopt, "mihomo-linux-arm64-v1.19.33.gz",
       "linux", "arm64"},
      {"ideographic space trimmed", "\u3000darwin", "arm64\u00a0", std::nullopt,
       "mihomo-darwin-arm64-v1.19.33.gz", "darwin", "arm64"},
      {"capital V tag", "darwin", "arm64", "V1.19.33", AssetError::WrongTag},
      {"newer tag", "darwin", "arm64", "v1.19.34", AssetError::WrongTag},
      {"empty tag", "darwin", "arm64", "", AssetError::WrongTag},
      {"tag checked before os", "freebsd", "arm64", "v1.19.34", AssetError::WrongTag},
      {"amd64-v3", "linux", "amd64-v3", std::nullopt, AssetError::Variant},
      {"amd64-compatible", "linux", "amd64-compatible", std::nullopt, AssetError::Variant},
      {"darwin-compatible", "darwin-compatible", "arm64", std::nullopt, AssetError::Variant},
      {"go1 toolchain build", "linux", "amd64-go120", std::nullopt, AssetError::Variant},
      {"amd64-v1", "windows", "AMD64-V1", std::nullopt, AssetError::Variant},
      {"os variant before bad arch", "darwin-compatible", "386", std::nullopt,
       AssetError::Variant},
      {"freebsd", "freebsd", "amd64", std::nullopt, AssetError::Unsupported},
      {"empty os", "", "amd64", std::nullopt, AssetError::Unsupported},
      {"386", "linux", "386", std::nullopt, AssetError::Unsupported},
      {"empty arch", "linux", "  ", std::nullopt, AssetError::Unsupported},
      {"os before arch", "plan9", "amd64-v2", std::nullopt, AssetError::Unsupported},
  };
  for (const ResolveCase& c : cases) {
    // A failing ASSERT leaves the whole test, so later cases do not run; the trace names the case
    // that stopped it.
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> tag;
    // Keeps a missing tag apart from an empty one: std::nullopt resolves to the pinned version, ""
    // is WrongTag.
    if (c.tag) tag = *c.tag;
    auto got = resolve_default_asset(c.os, c.arch, tag);
    if (const AssetError* err = std::get_if<AssetError>(&c.want)) {
      ASSERT_FALSE(got.ok());
      // Compared by name, so a failure prints a word such as "Variant" instead of the enumerator's
      // stored value.
      EXPECT_EQ(to_text(got.error()), to_text(*err));
      continue;
    }
    ASSERT_TRUE(got.ok()) << to_text(got.error());
    // A std::string makes the comparison below go by content and lets the name be joined to the
    // URL.
    const std::string name = std::get<const char*>(c.want);
    EXPECT_EQ(got->name, name);
    EXPECT_EQ(got->tag, "v1.19.33");
    EXPECT_EQ(got->os, c.want_os);
    EXPECT_EQ(got->arch, c.want_arch);
    EXPECT_EQ(got->sha256.size(), 64u);
    // The expected URL is the pattern's text up to "{tag}", then the tag, a slash and the name, so
    // a placeholder left unfilled would show.
    EXPECT_EQ(got->url,
              std::string(builtin_download_url_pattern().substr(
                  0, builtin_download_url_pattern().find("{tag}"))) +
                  "v1.19.33/" + name);
  }
}

TEST(BuiltinBaseline, IsTheFixedTextAndLoads) {
  const std::string_view text = builtin_baseline_text();
  // Pins the exact length in bytes: an edit to the built-in text that changes its size fails here,
  // even if the text still loads.
  EXPECT_EQ(text.size(), 1459u);
  EXPECT_TRUE(text.ends_with("}\n"));
  auto file = load_baseline(text);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->tag, "v1.19.33");
  EXPECT_EQ(file->download_url_pattern, builtin_download_url_pattern());
  EXPECT_TRUE(builtin_download_url_pattern().ends_with(
      "/MetaCubeX/mihomo/releases/download/{tag}/{asset}"));
  ASSERT_EQ(file->assets.size(), 6u);
  // The reader keeps the rows in the order of the JSON array, so index 3 is the fourth row of the
  // text.
  EXPECT_EQ(file->assets[3].name, "mihomo-darwin-arm64-v1.19.33.gz");
}

// A valid baseline whose digests are made up (the SHA-256 of each name), so that the damaged
// variants below have letters to upper-case.
std::string row(const std::string& os, const std::string& arch, const std::string& ext) {
  // Has to match what expected_name builds for the platform, or the undamaged text would already
  // be refused.
  const std::string name = "mihomo-" + os + "-" + arch + "-v1.19.33." + ext;
  // The row carries neither a comma nor a newline at its ends. Callers add the separators, which
  // lets the damage cases search for a whole row, with or without the ",\n" before it.
  return "    {\n      \"os\": \"" + os + "\",\n      \"arch\": \"" + arch +
         "\",\n      \"name\": \"" + name + "\",\n      \"sha256\": \"" +
         sha256_hex(as_bytes(name)) + "\"\n    }";
}

// extra_top lands just before "assets" and must bring its own trailing comma; extra_row follows
// the sixth row and must start with one. Two empty strings give the valid text.
std::string baseline_with(const std::string& extra_top, const std::string& extra_row) {
  return "{\n  \"tag\": \"v1.19.33\",\n  \"locked_on\": \"2026-10-28\",\n"
         "  \"locked_tz\": \"Asia/Hong_Kong\",\n  \"repo\": \"MetaCubeX/mihomo\",\n"
         "  \"integrity\": \"github_release_asset_digest\",\n"
         "  \"amd64_policy\": \"default_asset_only\",\n  \"download_url_pattern\": \"" +
         std::string(builtin_download_url_pattern()) + "\",\n" + extra_top +
         "  \"assets\": [\n" + row("windows", "amd64", "zip") + ",\n" +
         row("windows", "arm64", "zip") + ",\n" + row("darwin", "amd64", "gz") + ",\n" +
         row("darwin", "arm64", "gz") + ",\n" + row("linux", "amd64", "gz") + ",\n" +
         row("linux", "arm64", "gz") + extra_row + "\n  ]\n}\n";
}

std::string good_baseline() { return baseline_with("", ""); }

// Changes the first occurrence only: replacing "\"os\": \"linux\"," alters the linux/amd64 row and
// leaves linux/arm64 alone. A search text that is not found is reported here, so a case cannot
// silently test the undamaged baseline. EXPECT is used because ASSERT needs a function that
// returns void.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Both LoadBaseline tests walk these pairs, so damage in one row is also tried through the five
// platforms whose rows are intact.
constexpr const char* kPlatforms[][2] = {{"windows", "amd64"}, {"windows", "arm64"},
                                         {"darwin", "amd64"},  {"darwin", "arm64"},
                                         {"linux", "amd64"},   {"linux", "arm64"}};

// Shows that the generated text is valid to begin with; otherwise the damage cases could fail for
// a reason other than their edit. As each digest is the hash of its row's own name, a digest taken
// from another row would be noticed.
TEST(LoadBaseline, GoodTestTextResolvesEveryPlatform) {
  const std::string text = good_baseline();
  ASSERT_TRUE(load_baseline(text).ok());
  for (const auto& p : kPlatforms) {
    SCOPED_TRACE(std::string(p[0]) + "/" + p[1]);
    auto got = resolve_asset_in(text, p[0], p[1], std::nullopt);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->sha256, sha256_hex(as_bytes(got->name)));
  }
}

TEST(LoadBaseline, DamagedTextsFailForEveryPlatform) {
  const std::string good = good_baseline();
  // Computed the same way as in row, so replaced can find this digest in the text.
  const std::string darwin_arm64_digest = sha256_hex(as_bytes("mihomo-darwin-arm64-v1.19.33.gz"));
  std::string upper_digest = darwin_arm64_digest;
  // Digits stay as they are and only the letters a to f change. The cast to unsigned char is
  // needed because std::toupper is undefined for negative values other than EOF.
  for (char& ch : upper_digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Damage {
    const char* name;
    std::string text;
  };
  // Several edits are shaped to reach one particular check. "five rows" also removes the
  // separating comma, so the JSON stays valid and the row count decides, while "platform row
  // missing" keeps six rows and must be caught by the lookup. "missing row key" searches across
  // two lines to hit linux/arm64 alone, as the other arm64 rows have different names. "63-digit
  // digest" drops the first digit and leaves the rest lower-case hexadecimal.
  const Damage damages[] = {
      {"seventh row", baseline_with("", ",\n" + row("linux", "arm64", "gz"))},
      {"extra top-level key", baseline_with("  \"comment\": \"x\",\n", "")},
      {"extra row key", replaced(good, "\"os\": \"linux\",", "\"os\": \"linux\", \"note\": \"x\",")},
      {"upper-case digest", replaced(good, darwin_arm64_digest, upper_digest)},
      {"darwin/arm64 named .zip",
       replaced(good, "mihomo-darwin-arm64-v1.19.33.gz", "mihomo-darwin-arm64-v1.19.33.zip")},
      {"compatible build name", replaced(good, "mihomo-linux-amd64-v1.19.33.gz",
                                         "mihomo-linux-amd64-compatible-v1.19.33.gz")},
      {"63-digit digest", replaced(good, darwin_arm64_digest, darwin_arm64_digest.substr(1))},
      {"digest with prefix", replaced(good, darwin_arm64_digest, "sha256:" + darwin_arm64_digest)},
      {"duplicate key", replaced(good, "\"tag\": \"v1.19.33\",",
                                 "\"tag\": \"v1.19.33\",\n  \"tag\": \"v1.19.33\",")},
      {"missing row key", replaced(good, "\"arch\": \"arm64\",\n      \"name\": \"mihomo-linux",
                                   "\"name\": \"mihomo-linux")},
      {"missing top key", replaced(good, "  \"locked_tz\": \"Asia/Hong_Kong\",\n", "")},
      {"number value", replaced(good, "\"2026-10-28\"", "20261028")},
      {"null value", replaced(good, "\"Asia/Hong_Kong\"", "null")},
      {"other lock day", replaced(good, "2026-10-28", "2026-10-29")},
      {"other tag", replaced(good, "\"tag\": \"v1.19.33\"", "\"tag\": \"v1.19.34\"")},
      {"other download host", replaced(good, "https://", "http://")},
      {"other policy", replaced(good, "default_asset_only", "any_asset")},
      {"five rows", replaced(good, ",\n" + row("linux", "arm64", "gz"), "")},
      {"platform row missing", replaced(good, row("linux", "arm64", "gz"),
                                        row("linux", "amd64", "gz"))},
      {"trailing text", good + "{}"},
      {"not an object", "[]"},
      {"empty", ""},
      {"cut short", good.substr(0, good.size() / 2)},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    EXPECT_FALSE(load_baseline(d.text).ok());
    for (const auto& p : kPlatforms) {
      SCOPED_TRACE(std::string(p[0]) + "/" + p[1]);
      // Tag, system and architecture are all acceptable here, so the error can only come from the
      // text.
      auto got = resolve_asset_in(d.text, p[0], p[1], "v1.19.33");
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), AssetError::BadBaseline);
    }
  }
}

// The resolution table compares errors through these names; if two kinds shared one, a wrong error
// could pass there unnoticed.
TEST(AssetError, EveryKindHasItsName) {
  const std::pair<AssetError, const char*> kinds[] = {{AssetError::BadBaseline, "BadBaseline"},
                                                      {AssetError::Unsupported, "Unsupported"},
                                                      {AssetError::Variant, "Variant"},
                                                      {AssetError::WrongTag, "WrongTag"}};
  for (const auto& [kind, text] : kinds) EXPECT_EQ(to_text(kind), text);
}

}  // namespace
}  // namespace vorla::runtime
