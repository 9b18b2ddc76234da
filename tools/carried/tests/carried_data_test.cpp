// The generated carried data: embedded bytes equal the build's files, the digests and sizes in
// the header, baseline and manifest agree, and the archive is a deterministic gzip of the kernel.
#include "carried/carried_blobs.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <string>

#include "runtime/fetch_stub.hpp"
#include "runtime/install.hpp"
#include "runtime/sha256_stub.hpp"

namespace vorla::carried {
namespace {

using runtime::as_bytes;
using runtime::sha256_hex;

// A file that cannot be opened reads as an empty string, so a missing build file shows up as a
// failed comparison with the embedded bytes, not as an error here.
std::string read_text(std::string_view path) {
  std::ifstream in{std::string(path), std::ios::binary};
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Copies by length, so zero bytes inside the binary data are kept and the result compares directly
// with read_text.
std::string to_string(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

TEST(CarriedData, EmbeddedBytesAreTheBuildFiles) {
  EXPECT_EQ(kernel_archive_bytes().size(), kKernelArchiveBytes);
  // The path is absolute and points at the build's own copy, so this test needs the build folder
  // still in place when it runs.
  EXPECT_EQ(to_string(kernel_archive_bytes()), read_text(kKernelArchivePath));
  EXPECT_EQ(sha256_hex(kernel_archive_bytes()), kKernelArchiveSha256);
  // Must keep the order of kGeoFiles, because the loop pairs the two arrays by index.
  const std::span<const std::uint8_t> geo[2] = {geoip_bytes(), geosite_bytes()};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(kGeoFiles[i].name);
    EXPECT_EQ(geo[i].size(), kGeoFiles[i].bytes);
    EXPECT_EQ(sha256_hex(geo[i]), kGeoFiles[i].sha256);
    EXPECT_EQ(to_string(geo[i]), read_text(kGeoFiles[i].path));
  }
}

TEST(CarriedData, GeoManifestNamesTheCarriedFiles) {
  EXPECT_EQ(runtime::builtin_geo_manifest_text(), kGeoManifestText);
  const auto manifest = nlohmann::json::parse(kGeoManifestText);
  EXPECT_EQ(manifest.at("mihomo"), "v1.19.33");
  const auto& files = manifest.at("files");
  // Stops the test on a wrong count: indexing a const JSON array past its end is undefined.
  ASSERT_EQ(files.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(kGeoFiles[i].name);
    EXPECT_EQ(files[i].at("name"), kGeoFiles[i].name);
    EXPECT_EQ(files[i].at("bytes").get<std::uint64_t>(), kGeoFiles[i].bytes);
    EXPECT_EQ(files[i].at("sha256"), kGeoFiles[i].sha256);
    EXPECT_TRUE(files[i].at("why").is_string());
  }
  EXPECT_EQ(kGeoFiles[0].name, "geoip.metadb");
  EXPECT_EQ(kGeoFiles[1].name, "geosite.dat");
  if (kGeoOrigin == "stand-in") {
    EXPECT_EQ(kGeoFiles[0].bytes, 8434612u);
    EXPECT_EQ(kGeoFiles[1].bytes, 4359441u);
    // Rewording the manifest or changing the number of digits in a size shifts this length; new
    // digests do not, as each is 64 hex digits.
    EXPECT_EQ(kGeoManifestText.size(), 898u);
    EXPECT_TRUE(to_string(geoip_bytes()).starts_with("VORLA STAND-IN geoip.metadb"));
  }
}

TEST(CarriedData, BaselinePinsOnlyTheCarriedArchive) {
  EXPECT_EQ(runtime::builtin_baseline_text(), kBaselineText);
  auto file = runtime::load_baseline(kBaselineText);
  ASSERT_TRUE(file.ok());
  for (const runtime::AssetEntry& row : file->assets) {
    SCOPED_TRACE(row.name);
    // The generator writes six rows, and only darwin with arm64 forms the carried archive's name;
    // the other five get the zero digest.
    if (row.name == kKernelArchiveName) {
      EXPECT_EQ(row.sha256, kKernelArchiveSha256);
    } else {
      EXPECT_EQ(row.sha256, std::string(64, '0'));  // unknown digests can never match
    }
  }
}

TEST(CarriedData, StandInArchiveIsADeterministicGzipOfTheKernel) {
  // A packaged archive was compressed elsewhere and may hold a file name or a time, so the header
  // checks apply only to the build's own gzip.
  if (!kKernelIsStandIn) GTEST_SKIP() << "this build carries a packaged archive";
  const auto archive = kernel_archive_bytes();
  // The fixed gzip header is 10 bytes long, which covers the indexes 0 to 7 read below.
  ASSERT_GE(archive.size(), 10u);
  EXPECT_EQ(archive[0], 0x1f);
  EXPECT_EQ(archive[1], 0x8b);
  EXPECT_EQ(archive[3], 0x00) << "no file name or other optional header fields";
  // The OR is zero only when all four time bytes are zero.
  EXPECT_EQ(archive[4] | archive[5] | archive[6] | archive[7], 0) << "modification time 0";
  auto kernel = runtime::extract_asset(kKernelArchiveName, archive);
  ASSERT_TRUE(kernel.ok());
  EXPECT_EQ(std::string(kernel->begin(), kernel->end()),
            read_text(VORLA_BIN_DIR "/vorla-kernel-standin"));
}

}  // namespace
}  // namespace vorla::carried
