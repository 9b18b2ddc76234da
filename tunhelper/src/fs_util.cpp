/*
 * Reads descriptors to the end, cuts and joins path text, and creates or removes folder trees.
 * create_dirs climbs with parent_of until it meets a folder that exists, and remove_tree descends
 * with join.
 */
#include "fs_util.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.hpp"

namespace vorla::tunhelper::fs {

Result<std::string, int> read_all(int fd, std::size_t max_bytes) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    // Tested before the append, so the result never grows past the limit; exactly max_bytes still
    // passes.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return fail(EFBIG);
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Trailing slashes go first: "/a/b//" becomes "/a/b" and gives "/a".
std::string parent_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

bool create_dirs(const std::string& path, mode_t mode) {
  if (path.empty()) return true;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  const std::string parent = parent_of(path);
  // The root is its own parent, so the comparison ends the recursion there.
  if (!parent.empty() && parent != path && !create_dirs(parent, mode)) return false;
  // EEXIST means the name was taken after the stat above; it counts as success and the mode is
  // left alone.
  if (::mkdir(path.c_str(), mode) != 0) return errno == EEXIST;
  // mkdir's mode is narrowed by the umask: set it through the folder's own descriptor.
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return dir && ::fchmod(dir.get(), mode) == 0;
}

void remove_tree(const std::string& path) {
  struct stat st {};
  // lstat sees a link as a link, so it is unlinked and its target stays untouched.
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // release hands the descriptor to the DIR, and closedir then closes it.
    if (DIR* dir = fd ? ::fdopendir(fd.release()) : nullptr) {
      while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        remove_tree(join(path, name));
      }
      ::closedir(dir);
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

}  // namespace vorla::tunhelper::fs
