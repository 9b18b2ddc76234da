/*
 * Puts the two geo databases into the kernel folder and refuses the start when that cannot be
 * done. write_geo_files first matches both table entries against their digests, then prepares the
 * folders, then handles the files one by one. A failure on the second file leaves the first in
 * place, and the next call finds it by its digest and skips it.
 */
#include "desktop/kernel/geo_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/ascii.hpp"
#include "base/io_error.hpp"
#include "base/unique_fd.hpp"
#include "base/white_space.hpp"
#include "carried/carried_blobs.hpp"
#include "client/private_file.hpp"
#include "runtime/sha256_stub.hpp"

namespace vorla::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoGeoData = "当前构建没有内置地理数据库，已拒绝启动。";
constexpr std::string_view kGeoDigestFailed = "地理数据库校验失败，已拒绝启动。";
constexpr std::string_view kGeoWriteFailed = "无法写入地理数据库。";
constexpr std::array<std::string_view, 2> kGeoNames = {"geoip.metadb", "geosite.dat"};

std::string write_failed(const std::string& error_text) {
  return std::string(kGeoWriteFailed) + error_text;
}

// The bytes as the whole file `path` (created or truncated, never through a link); 0 or errno.
int write_whole(const fs::path& path, runtime::ByteView bytes) {
  // O_TRUNC empties a ".partial" that an interrupted run left behind, so old bytes cannot trail
  // the new ones.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return errno;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // write may take fewer bytes than asked: after 4096 of 10000, the next pass sends the
    // remaining 5904.
    done += static_cast<std::size_t>(n);
  }
  // Released first so that UniqueFd does not close the number a second time; closing by hand lets
  // a late write error be reported.
  const int fd_number = fd.release();
  if (::close(fd_number) != 0 && errno != EINTR) return errno;
  return 0;
}

}  // namespace

std::span<const GeoFile> builtin_geo_files() {
  // Static because the returned span points into this array.
  static const std::array<GeoFile, 2> table = {
      GeoFile{carried::kGeoFiles[0].name, carried::kGeoFiles[0].sha256, carried::geoip_bytes()},
      GeoFile{carried::kGeoFiles[1].name, carried::kGeoFiles[1].sha256, carried::geosite_bytes()},
  };
  return table;
}

std::string sha256_hex(runtime::ByteView bytes) { return runtime::sha256_hex(bytes); }

bool file_has_sha256(const fs::path& path, std::string_view digest) {
  const Result<std::string, std::string> bytes = read_whole_file(path);
  return bytes && sha256_hex(runtime::as_bytes(*bytes)) == digest;
}

Status<std::string> write_geo_files(const fs::path& kernel_dir, std::span<const GeoFile> table) {
  // The carried data is checked whole before anything on disk changes.
  std::array<const GeoFile*, 2> entries{};
  std::array<std::string, 2> digests;
  for (std::size_t i = 0; i < kGeoNames.size(); ++i) {
    // The table's order does not matter, the first entry of a name wins and other names are
    // ignored.
    for (const GeoFile& f : table) {
      if (f.name == kGeoNames[i]) {
        entries[i] = &f;
        break;
      }
    }
    if (entries[i] == nullptr) return fail(std::string(kNoGeoData));
    digests[i] = sha256_hex(entries[i]->bytes);
    // The table's digest may be padded or in upper case; the computed one is kept, since
    // file_has_sha256 compares exactly.
    if (digests[i] != to_ascii_lower(trim_white_space(entries[i]->sha256))) {
      return fail(std::string(kGeoDigestFailed));
    }
  }

  // The data folder above keeps its private mode when this is what creates it.
  if (kernel_dir.has_parent_path()) {
    if (Status<std::string> made = ensure_data_dir(kernel_dir.parent_path()); !made) {
      return fail(write_failed(made.error()));
    }
  }
  std::error_code ec;
  fs::create_directories(kernel_dir, ec);
  // The second !ec keeps an error from is_directory itself from being overwritten.
  if (!ec && !fs::is_directory(kernel_dir, ec) && !ec) {
    ec = std::make_error_code(std::errc::not_a_directory);
  }
  if (ec) return fail(write_failed(io_error_text(ec)));

  for (std::size_t i = 0; i < kGeoNames.size(); ++i) {
    const fs::path target = kernel_dir / std::string(kGeoNames[i]);
    if (file_has_sha256(target, digests[i])) continue;
    const fs::path partial = target.string() + ".partial";
    if (const int err = write_whole(partial, entries[i]->bytes); err != 0) {
      return fail(write_failed(io_error_text(err)));
    }
    // Both names lie in the same folder, so the rename replaces an older database in one step.
    if (::rename(partial.c_str(), target.c_str()) != 0) {
      return fail(write_failed(last_io_error_text()));
    }
    if (!file_has_sha256(target, digests[i])) {
      // The older copy is already gone, so the bad file is removed rather than left for the
      // kernel; the removal's own error is ignored.
      fs::remove(target, ec);
      return fail(std::string(kGeoDigestFailed));
    }
  }
  return {};
}

}  // namespace vorla::desktop
