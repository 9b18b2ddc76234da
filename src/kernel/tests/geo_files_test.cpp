// The geo files written into a real kernel folder: from the carried table, and from small tables
// that show the digest rules and the rewrite of only what differs.
#include "desktop/kernel/geo_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>

#include "carried/carried_data.hpp"
#include "testsupport/temp_dir.hpp"

namespace vorla::desktop {
namespace {

namespace fs = std::filesystem;
using vorla::testsupport::read_file;
using vorla::testsupport::TempDir;
using vorla::testsupport::write_file;

// Runs write_geo_files on temporary folders and checks what is on the disk afterwards. One test
// writes the built-in table; the others that write use SmallTable, whose short strings make
// digests and damage easy to arrange. A FileId joins inode and modification time, so two equal
// snapshots show that a file was neither replaced nor rewritten between them. Refused tables must
// leave no kernel folder at all, and the last test covers the digest helpers by themselves.
struct FileId {
  ino_t inode = 0;
  fs::file_time_type mtime;
  bool operator==(const FileId&) const = default;
};
FileId id_of(const fs::path& p) {
  // stat fills in only the inode; for a missing file last_write_time throws, so two absent files
  // cannot pass as equal.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return {st.st_ino, fs::last_write_time(p)};
}

// A small table: the names, bytes and (by default) correct digests.
struct SmallTable {
  std::string geoip = "mmdb bytes";
  std::string geosite = "domain list";
  // Members are initialised in the order of declaration, so both strings must stay above the
  // digests computed from them.
  std::string geoip_digest = sha256_hex(runtime::as_bytes(geoip));
  std::string geosite_digest = sha256_hex(runtime::as_bytes(geosite));
  std::array<GeoFile, 2> entries() const {
    return {GeoFile{"geoip.metadb", geoip_digest, runtime::as_bytes(geoip)},
            GeoFile{"geosite.dat", geosite_digest, runtime::as_bytes(geosite)}};
  }
};

TEST(GeoFiles, FreshFolderGetsTheCarriedFiles) {
  TempDir dir;
  const fs::path kernel = dir / "data" / "kernel";
  const Status<std::string> written = write_geo_files(kernel, builtin_geo_files());
  ASSERT_TRUE(written.ok()) << written.error();
  for (const auto& carried : carried::kGeoFiles) {
    SCOPED_TRACE(std::string(carried.name));
    EXPECT_TRUE(file_has_sha256(kernel / std::string(carried.name), carried.sha256));
    EXPECT_EQ(fs::file_size(kernel / std::string(carried.name)), carried.bytes);
  }
  // Exactly the two geo files: a leftover temporary file would make it three.
  EXPECT_EQ(std::distance(fs::directory_iterator(kernel), fs::directory_iterator()), 2);
  // The data folder this created stays private.
  EXPECT_EQ(vorla::testsupport::mode_of(dir / "data"), 0700u);
}

TEST(GeoFiles, OnlyWhatDiffersIsRewritten) {
  TempDir dir;
  const fs::path kernel = dir / "kernel";
  const SmallTable table;
  ASSERT_TRUE(write_geo_files(kernel, table.entries()).ok());
  const FileId geoip = id_of(kernel / "geoip.metadb");
  const FileId geosite = id_of(kernel / "geosite.dat");

  // The same table again: both files already match their digests, so neither may be touched.
  ASSERT_TRUE(write_geo_files(kernel, table.entries()).ok());
  EXPECT_EQ(id_of(kernel / "geoip.metadb"), geoip);
  EXPECT_EQ(id_of(kernel / "geosite.dat"), geosite);

  // 6 of the 11 bytes of "domain list", so the digest no longer matches.
  write_file(kernel / "geosite.dat", "domain");  // truncated
  // A stale partial file must neither stop the rewrite nor outlive it.
  write_file(kernel / "geosite.dat.partial", "left over by a crash");
  ASSERT_TRUE(write_geo_files(kernel, table.entries()).ok());
  // Damage to one file does not cause the other to be written again.
  EXPECT_EQ(id_of(kernel / "geoip.metadb"), geoip);
  EXPECT_EQ(read_file(kernel / "geosite.dat"), table.geosite);
  EXPECT_FALSE(fs::exists(kernel / "geosite.dat.partial"));
}

TEST(GeoFiles, CarriedDataIsCheckedBeforeTheDisk) {
  struct Row {
    const char* name;
    void (*change)(SmallTable&, std::array<GeoFile, 2>&);
    std::optional<std::string> error;  // none: written
  } rows[] = {
      {"digest in upper case with spaces",
       [](SmallTable& t, std::array<GeoFile, 2>& e) {
         // Upper case and surrounding white space in the table's digest are tolerated; digits pass
         // through toupper unchanged.
         for (char& c : t.geosite_digest) c = static_cast<char>(std::toupper(c));
         t.geosite_digest = "  " + t.geosite_digest + "\n";
         e = t.entries();
       },
       std::nullopt},
      {"a wrong digest",
       [](SmallTable& t, std::array<GeoFile, 2>& e) {
         // A well-formed digest of other bytes, so the refusal comes from the mismatch and not
         // from the form.
         t.geoip_digest = sha256_hex(runtime::as_bytes(std::string("other")));
         e = t.entries();
       },
       "地理数据库校验失败，已拒绝启动。"},
      {"an entry missing", [](SmallTable&, std::array<GeoFile, 2>& e) { e[1].name = "geosite.db"; },
       "当前构建没有内置地理数据库，已拒绝启动。"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    SmallTable table;
    // `change` gets both objects: it can alter a digest in the table and take the entries again,
    // or edit one entry directly as the last row does.
    std::array<GeoFile, 2> entries = table.entries();
    row.change(table, entries);
    const Status<std::string> written = write_geo_files(dir / "kernel", entries);
    if (!row.error) {
      ASSERT_TRUE(written.ok()) << written.error();
      EXPECT_EQ(read_file(dir / "kernel" / "geosite.dat"), table.geosite);
      continue;
    }
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), *row.error);
    // Not even the folder exists, so the whole table is checked before anything is created.
    EXPECT_FALSE(fs::exists(dir / "kernel"));
  }
}

TEST(GeoFiles, KernelFolderThatCannotBeMade) {
  TempDir dir;
  // A plain file takes the folder's name, so creating the folder must fail; the file has to
  // survive with its content.
  write_file(dir / "kernel", "a plain file");
  const SmallTable table;
  const Status<std::string> written = write_geo_files(dir / "kernel", table.entries());
  ASSERT_FALSE(written.ok());
  EXPECT_TRUE(written.error().starts_with("无法写入地理数据库。")) << written.error();
  // Only the start of the text and the system error marker are compared, which leaves the error
  // number and its wording open.
  EXPECT_NE(written.error().find("(os error "), std::string::npos) << written.error();
  EXPECT_EQ(read_file(dir / "kernel"), "a plain file");
}

TEST(GeoFiles, FileHasSha256) {
  TempDir dir;
  write_file(dir / "f", "abc");
  // The well-known SHA-256 test value for "abc"; the last check ties sha256_hex to the same value.
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_TRUE(file_has_sha256(dir / "f", digest));
  // Unlike the table check in write_geo_files, this comparison does not trim: one leading space
  // makes it false.
  EXPECT_FALSE(file_has_sha256(dir / "f", " " + digest));
  // A file that cannot be found counts as not matching.
  EXPECT_FALSE(file_has_sha256(dir / "absent", digest));
  EXPECT_EQ(sha256_hex(runtime::as_bytes(std::string("abc"))), digest);
}

}  // namespace
}  // namespace vorla::desktop
