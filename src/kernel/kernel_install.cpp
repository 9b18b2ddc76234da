#include "desktop/kernel/kernel_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/process.hpp"
#include "base/unique_fd.hpp"
#include "carried/carried_blobs.hpp"
#include "client/http.hpp"
#include "client/private_file.hpp"
#include "desktop/process/kernel_paths.hpp"
#include "http_text.hpp"
#include "runtime/install.hpp"
#include "runtime/sha256_stub.hpp"

namespace vorla::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kDownloadTimeLimit{120};

InstallFailure failure(InstallError kind, std::string detail = {}) {
  return InstallFailure{kind, std::move(detail)};
}

// Replaces the file through a new one beside it and a rename: whatever lay at the name before (a
// torn archive, a link, a pipe) is replaced, never written through. Not forced to the device:
// the cache is verified on every read.
bool write_whole(const fs::path& path, runtime::ByteView bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return static_cast<bool>(write_file_atomic(
      path, text,
      AtomicWrite{.mode = 0644, .exact_mode = true, .durability = Durability::None,
                  .temp = TempFile::Unique}));
}

// Creates the folder with its parents; the data folder above the kernel folder keeps its private
// mode when this is what creates it.
bool make_folder(const fs::path& dir, const fs::path& kernel_dir) {
  if (kernel_dir.has_parent_path() && !ensure_data_dir(kernel_dir.parent_path())) return false;
  std::error_code ec;
  fs::create_directories(dir, ec);
  return !ec && fs::is_directory(dir, ec);
}

Result<std::string, InstallFailure> download(const std::string& url) {
  HttpLimits limits;
  limits.total_timeout = kDownloadTimeLimit;
  limits.body_cap = kKernelArchiveCap;
  limits.read_error_bodies = false;
  ClientResult<HttpClient> client = build_http_client(std::nullopt, limits);
  if (!client) {
    return fail(failure(InstallError::Download, kernel_detail::http_error_display(client.error())));
  }
  HttpRequest request;
  request.url = url;
  request.headers = {{"User-Agent", std::string(kUserAgent)}};
  Result<HttpAnswer, HttpFailure> answer = send_http(*client, request);
  if (!answer) {
    const HttpFailure& f = answer.error();
    // The body cap is the only Api error a transfer gives.
    if (f.stage == HttpFailure::Stage::Read && f.error.kind() == ClientErrorKind::Api) {
      return fail(failure(InstallError::TooLarge));
    }
    return fail(failure(InstallError::Download, kernel_detail::http_error_display(f.error)));
  }
  if (answer->status < 200 || answer->status > 299) {
    return fail(failure(InstallError::Download, "HTTP " + std::to_string(answer->status)));
  }
  return std::move(answer->body);
}

}  // namespace

std::string_view to_text(InstallError kind) {
  switch (kind) {
    case InstallError::NoAsset:
      return "NoAsset";
    case InstallError::NotLocked:
      return "NotLocked";
    case InstallError::Download:
      return "Download";
    case InstallError::BadDigest:
      return "BadDigest";
    case InstallError::Extract:
      return "Extract";
    case InstallError::FileError:
      return "FileError";
    case InstallError::TooLarge:
      return "TooLarge";
  }
  return "FileError";
}

std::string install_error_text(const InstallFailure& f) {
  switch (f.kind) {
    case InstallError::NoAsset:
      return "当前系统没有锁定的 mihomo 资产。";
    case InstallError::NotLocked:
      return "内核资产不在锁定清单内，已拒绝启动。";
    case InstallError::Download:
      return "内核下载失败。" + f.detail;
    case InstallError::BadDigest:
      return "内核校验失败，已拒绝启动。";
    case InstallError::Extract:
      return "内核压缩包无法解压。";
    case InstallError::FileError:
      return "无法写入内核文件。";
    case InstallError::TooLarge:
      return "内核文件过大，已拒绝。";
  }
  return "无法写入内核文件。";
}

std::optional<CarriedArchive> carried_kernel_archive() {
  return CarriedArchive{carried::kKernelArchiveName, carried::kernel_archive_bytes()};
}

InstallSource builtin_install_source() {
  return InstallSource{runtime::resolve_default_asset("darwin", "arm64"), carried_kernel_archive(),
                       active_tool_paths()};
}

Result<std::string, InstallFailure> read_archive_file(const fs::path& file, std::uint64_t cap) {
  try {
    // Non-blocking, so that a pipe put at the name cannot hold the open until a writer comes.
    int raw = -1;
    do {
      raw = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    } while (raw < 0 && errno == EINTR);
    UniqueFd fd(raw);
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return fail(failure(InstallError::FileError));
    }
    if (static_cast<std::uint64_t>(st.st_size) > cap) return fail(failure(InstallError::TooLarge));
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(failure(InstallError::FileError));
      }
      if (n == 0) return out;
      // The file may grow while it is read: the cap holds for what is read, not what was stated.
      if (out.size() + static_cast<std::size_t>(n) > cap) {
        return fail(failure(InstallError::TooLarge));
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
  } catch (const std::exception&) {  // allocation
    return fail(failure(InstallError::FileError));
  }
}

Status<InstallFailure> write_verified_binary(const fs::path& file, runtime::ByteView bytes,
                                             std::string_view expected_sha256) {
  if (runtime::verify_sha256_bytes(bytes, expected_sha256) != runtime::DigestCheck::Match) {
    return fail(failure(InstallError::BadDigest));
  }
  if (file.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return fail(failure(InstallError::FileError));
  }
  if (!write_whole(file, bytes)) return fail(failure(InstallError::FileError));
  return {};
}

Result<CacheOutcome, InstallFailure> install_runtime_binary(
    const std::optional<CarriedArchive>& archive, std::string_view asset_name,
    std::string_view expected_sha256, const fs::path& cache_file) {
  // A cache file that cannot be read within the cap is replaced like one that does not verify.
  if (const Result<std::string, InstallFailure> cached = read_archive_file(cache_file);
      cached && runtime::verify_sha256_bytes(runtime::as_bytes(*cached), expected_sha256) ==
                    runtime::DigestCheck::Match) {
    return CacheOutcome::Cached;
  }
  if (!archive) return CacheOutcome::DownloadNeeded;
  if (archive->name != asset_name) return fail(failure(InstallError::NotLocked));
  if (archive->bytes.size() > kKernelArchiveCap) return fail(failure(InstallError::TooLarge));
  if (Status<InstallFailure> w = write_verified_binary(cache_file, archive->bytes, expected_sha256);
      !w) {
    return fail(w.error());
  }
  return CacheOutcome::Written;
}

void clear_quarantine_and_sign(const fs::path& binary, const ToolPaths& tools) {
  // Outcomes are ignored: a file without the attribute, or a system without the tool, still runs.
  const RunOptions quiet{.out = ChildStream::Discard, .err = ChildStream::Discard};
  (void)run_program(tools.xattr, {"-d", "com.apple.quarantine", binary.string()}, quiet);
  (void)run_program(tools.codesign, {"--force", "--sign", "-", binary.string()}, quiet);
}

Result<fs::path, InstallFailure> install_kernel(const fs::path& kernel_dir,
                                                const InstallSource& source) {
  if (!source.asset) {
    // Only a system without a row in the baseline has no asset; every other refusal means the
    // baseline does not lock what this build would install.
    return fail(failure(source.asset.error() == runtime::AssetError::Unsupported
                            ? InstallError::NoAsset
                            : InstallError::NotLocked));
  }
  const runtime::OfficialAsset& asset = *source.asset;
  const fs::path cache_dir = kernel_dir / std::string(kKernelCacheDirName);
  const fs::path bin_dir = kernel_dir / std::string(kKernelBinDirName);
  if (!make_folder(cache_dir, kernel_dir) || !make_folder(bin_dir, kernel_dir)) {
    return fail(failure(InstallError::FileError));
  }
  const fs::path cache_file = cache_dir / asset.name;

  Result<CacheOutcome, InstallFailure> cached =
      install_runtime_binary(source.archive, asset.name, asset.sha256, cache_file);
  if (!cached) return fail(cached.error());
  if (*cached == CacheOutcome::DownloadNeeded) {
    Result<std::string, InstallFailure> body = download(asset.url);
    if (!body) return fail(body.error());
    if (body->size() > kKernelArchiveCap) return fail(failure(InstallError::TooLarge));
    if (Status<InstallFailure> w =
            write_verified_binary(cache_file, runtime::as_bytes(*body), asset.sha256);
        !w) {
      return fail(w.error());
    }
  }

  const Result<std::string, InstallFailure> archive = read_archive_file(cache_file);
  if (!archive) return fail(archive.error());
  const runtime::ByteView bytes = runtime::as_bytes(*archive);
  if (runtime::verify_sha256_bytes(bytes, asset.sha256) != runtime::DigestCheck::Match) {
    std::error_code ec;
    fs::remove(cache_file, ec);
    return fail(failure(InstallError::BadDigest));
  }
  // Unpacks and writes a new file beside the kernel, renamed over its name: a kernel running
  // from the old file keeps its image, and the name never holds a partial kernel.
  Result<fs::path, runtime::RuntimeError> installed =
      runtime::install_verified_bytes(bytes, asset.name, asset.sha256, bin_dir);
  if (!installed) {
    switch (installed.error()) {
      case runtime::RuntimeError::Digest:
        return fail(failure(InstallError::BadDigest));
      case runtime::RuntimeError::Extract:
        return fail(failure(InstallError::Extract));
      case runtime::RuntimeError::Io:
        return fail(failure(InstallError::FileError));
    }
    return fail(failure(InstallError::FileError));
  }
  if (!runtime::set_unix_executable(*installed)) return fail(failure(InstallError::FileError));
  clear_quarantine_and_sign(*installed, source.tools);
  return *installed;
}

Result<fs::path, InstallFailure> install_kernel(const fs::path& kernel_dir) {
  return install_kernel(kernel_dir, builtin_install_source());
}

}  // namespace vorla::desktop
