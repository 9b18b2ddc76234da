#include "tunhelper/copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/unique_fd.hpp"
#include "fs_util.hpp"
#include "tunhelper/auth.hpp"

namespace vorla::tunhelper::copy {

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
  if (auth::path_has_shell_meta(auth::lossy_utf8(path))) return fail(CopyError::Meta);
  if (auth::path_escapes(path)) return fail(CopyError::Escape);
  return {};
}

Status<CopyError> assert_no_symlink_components(std::string_view path) {
  if (auto r = reject_path(path); !r) return r;
  std::string prefix;
  for (const auto& part : auth::components(path)) {
    if (part == "/") continue;
    prefix += "/";
    prefix += part;
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0) return fail(CopyError::Io);
    if (S_ISLNK(st.st_mode)) return fail(CopyError::Symlink);
  }
  return {};
}

Result<std::string, CopyError> read_regular_nofollow(std::string_view path, std::size_t max_bytes) {
  if (auto r = assert_no_symlink_components(path); !r) return fail(r.error());
  const std::string p(path);
  // O_NONBLOCK: opening a named pipe must not wait for a writer.
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail(errno == ELOOP ? CopyError::Symlink : CopyError::Io);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(CopyError::Io);
  if (!S_ISREG(st.st_mode)) return fail(CopyError::NotFile);
  auto bytes = fs::read_all(fd.get(), max_bytes);
  if (!bytes) return fail(CopyError::Io);
  return std::move(bytes).value();
}

Status<CopyError> write_regular_nofollow(std::string_view path, std::string_view bytes) {
  if (auto r = reject_path(path); !r) return r;
  const std::string p(path);
  const std::string parent = fs::parent_of(p);
  if (!parent.empty()) {
    if (!fs::create_dirs(parent, 0777)) return fail(CopyError::Io);
    if (auto r = assert_no_symlink_components(parent); !r) return r;
  }
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return fail(CopyError::Symlink);
    if (!S_ISREG(st.st_mode)) return fail(CopyError::NotFile);
    if (::unlink(p.c_str()) != 0) return fail(CopyError::Io);
  }
  UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return fail(errno == ELOOP ? CopyError::Symlink : CopyError::Io);
  if (!fs::write_all(fd.get(), bytes)) return fail(CopyError::Io);
  return {};
}

}  // namespace vorla::tunhelper::copy
