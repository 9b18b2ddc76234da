// The kernel binary install: before every start the kernel folder gets the pinned mihomo release
// for this Mac, verified against the built-in baseline's digest, unpacked, executable, without the
// download quarantine and signed ad hoc. The program carries the release archive; a build without
// one downloads it. The verified archive is kept in kernel/cache/<asset name> and reused while it
// still verifies; the binary kernel/bin/mihomo is unpacked from it on every start and always
// replaced through a new file and a rename, so a kernel still running from it keeps its image.
// Functions of their arguments and the folder; one install per kernel folder at a time (the
// start procedure's own rule). Blocking: runs inside the start's task.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "desktop/shell/tool_paths.hpp"
#include "runtime/bytes.hpp"
#include "runtime/fetch_stub.hpp"

namespace vorla::desktop {

// An archive above this size (80 MiB, several times any release of the kernel) is never read past
// the cap, written or used.
inline constexpr std::uint64_t kKernelArchiveCap = 0x5000000;

enum class InstallError {
  NoAsset,    // no locked asset for this system
  NotLocked,  // the baseline refuses the asset, or the carried archive is not that asset
  Download,   // the download failed (the failure carries a text)
  BadDigest,  // the archive does not match the expected digest, or that digest is malformed
  Extract,    // the archive cannot be unpacked
  FileError,  // a folder or file could not be created, read, written or made executable
  TooLarge,   // the archive exceeds kKernelArchiveCap
};

// The enumerator's name, for logs and tests.
[[nodiscard]] std::string_view to_text(InstallError kind);

struct InstallFailure {
  InstallError kind = InstallError::FileError;
  std::string detail;  // Download only: the HTTP client's text or "HTTP {status}"
  friend bool operator==(const InstallFailure&, const InstallFailure&) = default;
};

// The user's sentence for a failure (the start answers "failed" with it).
[[nodiscard]] std::string install_error_text(const InstallFailure& failure);

struct CarriedArchive {
  std::string_view name;
  runtime::ByteView bytes;
};

// The archive this build carries ("mihomo-darwin-arm64-v1.19.33.gz").
[[nodiscard]] std::optional<CarriedArchive> carried_kernel_archive();

// Everything an install works from: the resolved asset (or the runtime's refusal), the carried
// archive (none: download), and the tools that clear the quarantine and sign.
struct InstallSource {
  Result<runtime::OfficialAsset, runtime::AssetError> asset;
  std::optional<CarriedArchive> archive;
  ToolPaths tools;
};

// The build's source: the baseline's "darwin"/"arm64" asset, the carried archive, the active
// tool paths.
[[nodiscard]] InstallSource builtin_install_source();

// Installs into the kernel folder (the data folder joined with "kernel") and answers the installed
// kernel's path.
[[nodiscard]] Result<std::filesystem::path, InstallFailure> install_kernel(
    const std::filesystem::path& kernel_dir);
[[nodiscard]] Result<std::filesystem::path, InstallFailure> install_kernel(
    const std::filesystem::path& kernel_dir, const InstallSource& source);

enum class CacheOutcome {
  Cached,          // the cache file already verified; nothing was written
  Written,         // the carried archive was verified and written to the cache file
  DownloadNeeded,  // no archive is carried
};

// The cache step: keeps a cache file that verifies, else writes the carried archive (which must
// be the asset by name, within the cap and verified) to it.
[[nodiscard]] Result<CacheOutcome, InstallFailure> install_runtime_binary(
    const std::optional<CarriedArchive>& archive, std::string_view asset_name,
    std::string_view expected_sha256, const std::filesystem::path& cache_file);

// Reads an archive file (the cache) whole. Only a regular file is read, a link is not followed,
// and no more than `cap` bytes are ever held: TooLarge above the cap (as stated or as read),
// FileError for anything else that cannot be read.
[[nodiscard]] Result<std::string, InstallFailure> read_archive_file(
    const std::filesystem::path& file, std::uint64_t cap = kKernelArchiveCap);

// Verifies the bytes, then replaces the file with them through a new file and a rename (its folder
// created first).
[[nodiscard]] Status<InstallFailure> write_verified_binary(const std::filesystem::path& file,
                                                           runtime::ByteView bytes,
                                                           std::string_view expected_sha256);

// Runs `xattr -d com.apple.quarantine PATH` and then `codesign --force --sign - PATH` and waits
// for each; a tool that cannot start or fails is ignored.
void clear_quarantine_and_sign(const std::filesystem::path& binary, const ToolPaths& tools);

}  // namespace vorla::desktop
