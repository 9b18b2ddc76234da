#include "tunhelper/copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "fs_util.hpp"
#include "text.hpp"
#include "tunhelper/auth.hpp"
#include "tunhelper/platform.hpp"

namespace vorla::tunhelper::copy {
namespace {

// The names after the root folder; reject_path has made sure the path is absolute and has no
// "." or ".." component.
std::vector<std::string> names_of(std::string_view path) {
  auto parts = auth::components(path);
  if (!parts.empty() && parts.front() == "/") parts.erase(parts.begin());
  return parts;
}

// Why `name` in the folder `dir` could not be opened without following a link. The errno alone
// does not say (a link refused as a folder is ENOTDIR on Linux, ELOOP elsewhere).
CopyError open_failure(int dir, const std::string& name, int err) {
  if (err == ELOOP) return CopyError::Symlink;
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return CopyError::Symlink;
  }
  return CopyError::Io;
}

// Opens the first `count` names as folders, one below the other from the root folder, never
// following a link. With `create`, a missing folder is made with fs::kFolderMode exactly.
Result<UniqueFd, CopyError> open_folders(const std::vector<std::string>& names, std::size_t count,
                                         bool create) {
  UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(CopyError::Io);
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | platform::no_follow_flags();
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& name = names[i];
    UniqueFd next(::openat(dir.get(), name.c_str(), flags));
    if (!next && errno == ENOENT && create) {
      const bool made = ::mkdirat(dir.get(), name.c_str(), fs::kFolderMode) == 0;
      if (!made && errno != EEXIST) return fail(CopyError::Io);
      next.reset(::openat(dir.get(), name.c_str(), flags));
      // mkdirat's mode is narrowed by the umask; the folder gets its mode through the descriptor.
      if (next && made && ::fchmod(next.get(), fs::kFolderMode) != 0) return fail(CopyError::Io);
    }
    if (!next) return fail(open_failure(dir.get(), name, errno));
    dir = std::move(next);
  }
  return dir;
}

}  // namespace

const char* to_text(CopyError error) {
  switch (error) {
    case CopyError::Symlink:
      return "Symlink";
    case CopyError::Escape:
      return "Escape";
    case CopyError::Meta:
      return "Meta";
    case CopyError::NotFile:
      return "NotFile";
    case CopyError::Io:
      return "Io";
  }
  return "Io";
}

Status<CopyError> reject_path(std::string_view path) {
  // The system calls would stop at a NUL and act on a different path than the one checked.
  if (text::has_nul(path)) return fail(CopyError::Meta);
  if (auth::path_has_shell_meta(utf8_lossy(path))) return fail(CopyError::Meta);
  if (auth::path_escapes(path)) return fail(CopyError::Escape);
  return {};
}

Status<CopyError> assert_no_symlink_components(std::string_view path) {
  if (auto r = reject_path(path); !r) return r;
  const auto names = names_of(path);
  if (names.empty()) return {};
  auto dir = open_folders(names, names.size() - 1, false);
  if (!dir) return fail(dir.error());
  struct stat st {};
  if (::fstatat(dir->get(), names.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(CopyError::Io);
  }
  if (S_ISLNK(st.st_mode)) return fail(CopyError::Symlink);
  return {};
}

Result<FileRead, CopyError> read_regular_file(std::string_view path, std::size_t max_bytes) {
  if (auto r = reject_path(path); !r) return fail(r.error());
  const auto names = names_of(path);
  if (names.empty()) return fail(CopyError::NotFile);  // the root folder
  auto dir = open_folders(names, names.size() - 1, false);
  if (!dir) return fail(dir.error());
  const std::string& name = names.back();
  // Look before opening: opening a device can act on it, and a pipe would wait for a writer.
  struct stat st {};
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(CopyError::Io);
  }
  if (S_ISLNK(st.st_mode)) return fail(CopyError::Symlink);
  if (!S_ISREG(st.st_mode)) return fail(CopyError::NotFile);
  UniqueFd fd(::openat(dir->get(), name.c_str(),
                       O_RDONLY | O_NONBLOCK | O_CLOEXEC | platform::no_follow_flags()));
  if (!fd) return fail(open_failure(dir->get(), name, errno));
  // What was looked at may have been replaced since: only the descriptor's word counts.
  if (::fstat(fd.get(), &st) != 0) return fail(CopyError::Io);
  if (!S_ISREG(st.st_mode)) return fail(CopyError::NotFile);
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return fail(CopyError::Io);
  }
  auto bytes = fs::read_all(fd.get(), max_bytes);
  if (!bytes) return fail(CopyError::Io);
  return FileRead{std::move(bytes).value(), static_cast<std::uint32_t>(st.st_uid),
                  static_cast<mode_t>(st.st_mode & 07777)};
}

Result<std::string, CopyError> read_regular_nofollow(std::string_view path, std::size_t max_bytes) {
  auto read = read_regular_file(path, max_bytes);
  if (!read) return fail(read.error());
  return std::move(read->bytes);
}

Status<CopyError> write_regular_nofollow(std::string_view path, std::string_view bytes,
                                         mode_t mode) {
  if (auto r = reject_path(path); !r) return r;
  const auto names = names_of(path);
  if (names.empty()) return fail(CopyError::NotFile);  // the root folder
  auto dir = open_folders(names, names.size() - 1, true);
  if (!dir) return fail(dir.error());
  const std::string& name = names.back();
  struct stat st {};
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return fail(CopyError::Symlink);
    if (!S_ISREG(st.st_mode)) return fail(CopyError::NotFile);
    if (::unlinkat(dir->get(), name.c_str(), 0) != 0) return fail(CopyError::Io);
  }
  UniqueFd fd(::openat(dir->get(), name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | platform::no_follow_flags(),
                       mode));
  if (!fd) return fail(errno == ELOOP ? CopyError::Symlink : CopyError::Io);
  // The creation mode is narrowed by the umask; the file gets exactly `mode`.
  if (::fchmod(fd.get(), mode) != 0) return fail(CopyError::Io);
  if (write_all_fd(fd.get(), bytes) != 0) return fail(CopyError::Io);
  return {};
}

}  // namespace vorla::tunhelper::copy
