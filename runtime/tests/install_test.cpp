// Extraction from ".gz" and ".zip" assets (archives built here with zlib and libzip), the verified
// install, and an install of the carried stand-in kernel that must start.
#include "runtime/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "carried/carried_data.hpp"
#include "runtime/fetch_stub.hpp"
#include "runtime/sha256_stub.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/test_process.hpp"

namespace vorla::runtime {
namespace {

namespace fs = std::filesystem;

using testsupport::mode_of;
using testsupport::TempDir;


// Builds small gzip and ZIP archives in memory, passes them through extraction and the verified
// install, and checks the bytes, file mode, folder contents or error that come back. gzip and
// make_zip supply the input for tables of good and damaged assets, so the expected kernel is known
// without a download. The install tests work in a TempDir and take the digest from the same bytes
// they pass in, unless a refusal is wanted. The last test uses the carried archive instead and
// starts the kernel it installs.
std::string to_string(const Bytes& b) { return {b.begin(), b.end()}; }

// Adding 16 to the window bits makes zlib write a gzip wrapper instead of its own. The result is a
// 10-byte header, the deflate data, then a trailer of a 4-byte CRC-32 and a 4-byte length. The
// damage cases below pick their offsets from this layout.
std::string gzip(const std::string& data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // One deflate call with Z_FINISH ends the stream only if the whole output fits, so the buffer is
  // sized from the upper bound rather than grown in a loop.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // Cuts the buffer to what was written. Unused zero bytes left behind the trailer would count as
  // data after the stream.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// kind comes last and has a default, so a two-part initialiser such as {"mihomo", kernel} makes a
// regular file. For a Symlink the data is the link target.
struct ZipEntry {
  std::string name;
  std::string data;
  enum Kind { File, Folder, Symlink } kind = File;
};

// Writes a ZIP archive with libzip, entries in the given order, and returns its bytes.
std::string make_zip(const std::vector<ZipEntry>& entries) {
  TempDir dir;
  const fs::path path = dir.path() / "asset.zip";
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(za, nullptr);
  if (za == nullptr) return {};
  for (const ZipEntry& e : entries) {
    // A folder entry has no content, so it skips the source and mode steps that follow.
    if (e.kind == ZipEntry::Folder) {
      EXPECT_GE(zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8), 0);
      continue;
    }
    // The final 0 leaves the buffer with the caller, and libzip reads it only when the archive is
    // closed. The data must stay alive until then, which is why the loop takes each entry by
    // reference; a local copy would dangle.
    zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    const zip_int64_t index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(index, 0) << e.name;
    // The file type bits are what mark an entry as a link. For Unix entries the mode sits in the
    // upper 16 bits of the external attributes: a regular file is 0100755, or 0x81ED, stored as
    // 0x81ED0000.
    const mode_t mode = e.kind == ZipEntry::Symlink ? (S_IFLNK | 0777) : (S_IFREG | 0755);
    EXPECT_EQ(zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0,
                                               ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(mode) << 16),
              0);
  }
  // libzip writes the archive on close, so the file can be read back only after this succeeds.
  EXPECT_EQ(zip_close(za), 0);
  return testsupport::read_file(path);
}

struct ExtractCase {
  const char* name;
  // The suffix picks the format, not the content: the same gzip bytes extract under
  // "mihomo.tar.gz" and are refused under "mihomo.tgz".
  std::string asset_name;
  std::string bytes;
  std::optional<std::string> want;  // the kernel bytes, or nothing for Extract
};

// Each row gives an asset name and its bytes, and expects either the exact kernel bytes or the
// Extract error. The refusals cover names with the wrong suffix, damaged streams and archives
// without a usable kernel entry.
TEST(ExtractAsset, GzipAndZipTable) {
  std::string kernel = "\x7f" "ELF stand-in kernel bytes ";
  // The 32-bit state wraps around, so the bytes are the same in each run. Starting from 1, the
  // first step gives 1103527590, whose top byte is 65.
  for (std::uint32_t x = 1; kernel.size() < 70000;) {  // poorly compressible, like a binary
    x = x * 1103515245u + 12345u;
    kernel.push_back(static_cast<char>(x >> 24));
  }
  const std::string gz = gzip(kernel);
  // Works on a copy, so the rows stay independent of each other. XOR with a non-zero value is
  // certain to change the byte. Offset size - 6 falls in the CRC-32, which takes up the bytes from
  // size - 8 to size - 5.
  auto flipped = [&gz](std::size_t at) {
    std::string t = gz;
    t[at] = static_cast<char>(t[at] ^ 0x55);
    return t;
  };
  // Cutting 9 bytes removes the 8-byte trailer and the last byte of deflate data, while keeping 10
  // leaves only the header. In the large ZIP row the folder, the symlink, "Mihomo" and "README.md"
  // are passed over, "pkg/mihomo" matches on its last path part, and the later "mihomo.exe" is not
  // used because the first match in archive order wins.
  const ExtractCase cases[] = {
      {"gzip stream", "mihomo-darwin-arm64-v1.19.33.gz", gz, kernel},
      {"tar suffix before .gz is still one gzip stream", "mihomo.tar.gz", gz, kernel},
      {"two gzip members", "k.gz", gzip("ab") + gzip("cd"), "abcd"},
      {"truncated gzip", "mihomo-darwin-arm64-v1.19.33.gz", gz.substr(0, gz.size() - 9),
       std::nullopt},
      {"gzip cut to its header", "k.gz", gz.substr(0, 10), std::nullopt},
      {"gzip with a flipped data byte", "k.gz", flipped(gz.size() / 2), std::nullopt},
      {"gzip with a flipped checksum byte", "k.gz", flipped(gz.size() - 6), std::nullopt},
      {"gzip followed by garbage", "k.gz", gz + "garbage!", std::nullopt},
      {"not gzip", "k.gz", "plain text", std::nullopt},
      {"empty gzip asset", "k.gz", "", std::nullopt},
      {"tgz name", "mihomo.tgz", gz, std::nullopt},
      {"tar name", "mihomo.tar", gz, std::nullopt},
      {"upper-case suffix", "mihomo.GZ", gz, std::nullopt},
      {"bare suffix .gz", ".gz", gz, kernel},
      {"zip skips folder, symlink and other names",
       "mihomo-windows-amd64-v1.19.33.zip",
       make_zip({{"mihomo/", "", ZipEntry::Folder},
                 {"mihomo", "link-target", ZipEntry::Symlink},
                 {"Mihomo", "capital", ZipEntry::File},
                 {"README.md", "readme", ZipEntry::File},
                 {"pkg/mihomo", kernel, ZipEntry::File},
                 {"mihomo.exe", "later", ZipEntry::File}}),
       kernel},
      {"zip entry behind a backslash folder", "k.zip",
       make_zip({{"notes.txt", "n"}, {"bin\\mihomo", "backslash kernel"}}), "backslash kernel"},
      {"zip entry mihomo.exe in folders", "k.zip", make_zip({{"a/b/mihomo.exe", "exe kernel"}}),
       "exe kernel"},
      {"zip entry mihomo-...exe", "k.zip",
       make_zip({{"mihomo-windows-arm64.txt", "no"}, {"mihomo-windows-arm64.exe", "dash kernel"}}),
       "dash kernel"},
      {"zip without a kernel entry", "k.zip",
       make_zip({{"Mihomo.exe", "x"}, {"mihomo.exe.bak", "y"}, {"mihomo-", "z"}}), std::nullopt},
      {"zip whose only kernel is a symlink", "k.zip",
       make_zip({{"mihomo", "target", ZipEntry::Symlink}}), std::nullopt},
      {"not a zip", "k.zip", "PK but not really", std::nullopt},
      {"zip bytes under a .gz name", "k.gz", make_zip({{"mihomo", kernel}}), std::nullopt},
  };
  for (const ExtractCase& c : cases) {
    // Puts the row's name into a failure message. The ASSERT lines leave the whole test, so rows
    // after a failed one do not run.
    SCOPED_TRACE(c.name);
    auto got = extract_asset(c.asset_name, as_bytes(c.bytes));
    if (!c.want) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), RuntimeError::Extract);
      continue;
    }
    ASSERT_TRUE(got.ok()) << to_text(got.error());
    EXPECT_EQ(to_string(*got), *c.want);
  }
}

// A ZIP keeps its central directory at the end, so the first half of the file has entry data but
// no directory to find it by.
TEST(ExtractAsset, TruncatedZipIsRefused) {
  const std::string zip = make_zip({{"mihomo", std::string(5000, 'z')}});
  auto got = extract_asset("k.zip", as_bytes(zip.substr(0, zip.size() / 2)));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), RuntimeError::Extract);
}

// With the error_code form, a folder that cannot be opened gives an empty list instead of an
// exception. Directory order is unspecified, so a comparison with more than one name would have to
// sort first.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  return out;
}

// Three folder levels are missing below the temporary one, so the install has to create the whole
// path. The digest is given with its "sha256:" prefix here, while the other installs pass bare
// digits. The creation mask belongs to the process and is not restored afterwards.
TEST(InstallVerifiedBytes, WritesExecutableIntoNewFolder) {
  TempDir tmp;
  const std::string kernel = "#!kernel bytes";
  const std::string gz = gzip(kernel);
  const fs::path dest = tmp.path() / "a" / "b" / "bin";
  ::umask(022);
  auto got = install_verified_bytes(as_bytes(gz), "mihomo-darwin-arm64-v1.19.33.gz",
                                    "sha256:" + sha256_hex(as_bytes(gz)), dest);
  ASSERT_TRUE(got.ok()) << to_text(got.error());
  EXPECT_EQ(*got, dest / "mihomo");
  EXPECT_EQ(testsupport::read_file(*got), kernel);
  EXPECT_EQ(mode_of(*got), 0755u);
  EXPECT_EQ(mode_of(dest), 0755u);  // 0777 before the creation mask
  // The temporary file is gone after the rename.
  EXPECT_EQ(names_in(dest), std::vector<std::string>{"mihomo"});
}

// The installed name is fixed and not copied from the archive: the entry
// "mihomo-windows-amd64.exe" ends up as "mihomo.exe". The destination folder already exists in
// this test.
TEST(InstallVerifiedBytes, ZipAssetInstallsExe) {
  TempDir tmp;
  const std::string zip = make_zip({{"mihomo-windows-amd64.exe", "windows kernel"}});
  auto got = install_verified_bytes(as_bytes(zip), "mihomo-windows-amd64-v1.19.33.zip",
                                    sha256_hex(as_bytes(zip)), tmp.path());
  ASSERT_TRUE(got.ok()) << to_text(got.error());
  EXPECT_EQ(got->filename(), "mihomo.exe");
  EXPECT_EQ(testsupport::read_file(*got), "windows kernel");
  EXPECT_EQ(mode_of(*got), 0755u);
}

// A rename points the path at a new file while the old one lives on for whoever has it open.
// Writing over the old file in place would change the bytes under a running kernel, and the open
// descriptor would show it.
TEST(InstallVerifiedBytes, ReplacesARunningKernelByRename) {
  TempDir tmp;
  const fs::path dest = tmp.path() / "bin";
  const std::string old_gz = gzip("old kernel");
  ASSERT_TRUE(install_verified_bytes(as_bytes(old_gz), "k.gz", sha256_hex(as_bytes(old_gz)), dest)
                  .ok());
  // An open descriptor stands in for the running kernel's image.
  const int running = ::open((dest / "mihomo").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(running, 0);
  const std::string new_gz = gzip("new kernel, longer than the old one");
  auto got = install_verified_bytes(as_bytes(new_gz), "k.gz", sha256_hex(as_bytes(new_gz)), dest);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(testsupport::read_file(*got), "new kernel, longer than the old one");
  char buf[64] = {};
  // Reads through the descriptor opened before the second install, so it sees the old file and not
  // what the path names now.
  const ssize_t n = ::pread(running, buf, sizeof buf, 0);
  ::close(running);
  // A failed read returns -1, which would become a huge length if cast; it is turned into an empty
  // string, so the comparison fails cleanly.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "old kernel");
  EXPECT_EQ(names_in(dest), std::vector<std::string>{"mihomo"});
}

// The destination folder must not exist after a refusal, which holds only if the digest check and
// the extraction both finish before anything is created on disk.
TEST(InstallVerifiedBytes, RefusalsWriteNothing) {
  const std::string gz = gzip("kernel");
  const std::string digest = sha256_hex(as_bytes(gz));
  std::string tampered = gz;
  // Index 12 lies behind the 10-byte header, in the deflate data. The row expects Digest and not
  // Extract, so the check has to come before the archive is opened.
  tampered[12] = static_cast<char>(tampered[12] ^ 1);
  // Drops the length field of the trailer. The row supplies the digest of the shortened bytes, so
  // the check passes and the extraction has to notice the damage.
  const std::string truncated = gz.substr(0, gz.size() - 4);
  struct Case {
    const char* name;
    std::string bytes;
    std::string asset_name;
    std::string expected;
    RuntimeError want;
  };
  const Case cases[] = {
      {"tampered byte", tampered, "k.gz", digest, RuntimeError::Digest},
      {"63-digit digest", gz, "k.gz", digest.substr(1), RuntimeError::Digest},
      {"65-digit digest", gz, "k.gz", digest + "a", RuntimeError::Digest},
      {"prefix in capitals", gz, "k.gz", "SHA256:" + digest, RuntimeError::Digest},
      {"non-hex digest", gz, "k.gz", std::string(63, 'a') + "x", RuntimeError::Digest},
      {"all-zero pin", gz, "k.gz", std::string(64, '0'), RuntimeError::Digest},
      {"truncated gzip with its own digest", truncated, "k.gz", sha256_hex(as_bytes(truncated)),
       RuntimeError::Extract},
      {"tgz name", gz, "k.tgz", digest, RuntimeError::Extract},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row, so a folder left by one refusal cannot affect the next row.
    TempDir tmp;
    const fs::path dest = tmp.path() / "bin";
    auto got = install_verified_bytes(as_bytes(c.bytes), c.asset_name, c.expected, dest);
    ASSERT_FALSE(got.ok());
    // Comparing the texts makes a failure print the error's wording.
    EXPECT_EQ(to_text(got.error()), to_text(c.want));
    EXPECT_FALSE(fs::exists(dest));
  }
}

// A plain file stands where a folder is needed, first as the destination and then as its parent.
// Unlike removed permissions, this also stops a test run as root.
TEST(InstallVerifiedBytes, UnwritableDestinationIsIo) {
  TempDir tmp;
  const std::string gz = gzip("kernel");
  const fs::path file = tmp.path() / "plain-file";
  std::ofstream(file) << "x";
  auto got = install_verified_bytes(as_bytes(gz), "k.gz", sha256_hex(as_bytes(gz)), file);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), RuntimeError::Io);
  auto below = install_verified_bytes(as_bytes(gz), "k.gz", sha256_hex(as_bytes(gz)), file / "bin");
  ASSERT_FALSE(below.ok());
  EXPECT_EQ(below.error(), RuntimeError::Io);
}

TEST(SetUnixExecutable, SetsModeOrFailsWithIo) {
  TempDir tmp;
  const fs::path file = tmp.path() / "k";
  std::ofstream(file) << "x";
  // Starts from mode 0400, so 0755 can only come from the call under test.
  fs::permissions(file, fs::perms::owner_read);
  ASSERT_TRUE(set_unix_executable(file).ok());
  EXPECT_EQ(mode_of(file), 0755u);
  auto missing = set_unix_executable(tmp.path() / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), RuntimeError::Io);
}

// Either sign is enough for "mihomo.exe": a ".zip" suffix gives it even for a linux asset, and a
// windows name gives it even with ".gz".
TEST(KernelFileName, FollowsTheAssetName) {
  EXPECT_EQ(kernel_file_name("mihomo-darwin-arm64-v1.19.33.gz"), "mihomo");
  EXPECT_EQ(kernel_file_name("mihomo-windows-amd64-v1.19.33.zip"), "mihomo.exe");
  EXPECT_EQ(kernel_file_name("mihomo-windows-amd64-v1.19.33.gz"), "mihomo.exe");
  EXPECT_EQ(kernel_file_name("mihomo-linux-arm64-v1.19.33.zip"), "mihomo.exe");
}

// The archive the build carries installs through the built-in pin and yields a kernel that runs.
TEST(CarriedKernel, InstallsFromTheBuiltInPinAndStarts) {
  const std::string archive = testsupport::read_file(std::string(carried::kKernelArchivePath));
  // Stops here if the file on disk is not the archive the constants describe, before a digest
  // error could hide the cause.
  ASSERT_EQ(archive.size(), carried::kKernelArchiveBytes);
  // The platform is fixed and not taken from the host, so the carried kernel has to run wherever
  // this test does.
  auto asset = resolve_default_asset("darwin", "arm64");
  ASSERT_TRUE(asset.ok()) << to_text(asset.error());
  EXPECT_EQ(asset->name, carried::kKernelArchiveName);
  EXPECT_EQ(asset->sha256, carried::kKernelArchiveSha256);

  TempDir tmp;
  auto installed = install_verified_bytes(as_bytes(archive), asset->name, asset->sha256,
                                          tmp.path() / "kernel" / "bin");
  ASSERT_TRUE(installed.ok()) << to_text(installed.error());
  EXPECT_EQ(installed->filename(), "mihomo");
  EXPECT_EQ(mode_of(*installed), 0755u);

  // Starts the file by its installed path, so the mode and the content are both put to use. The
  // output is discarded, and only the exit status counts.
  auto run = testsupport::TestProcess::start({.argv = {installed->string(), "--help"},
                                              .out = testsupport::Stream::null(),
                                              .err = testsupport::Stream::null()});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->wait(), 0);
}

}  // namespace
}  // namespace vorla::runtime
