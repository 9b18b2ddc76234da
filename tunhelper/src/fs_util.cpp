#include "fs_util.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/unique_fd.hpp"
#include "tunhelper/platform.hpp"

namespace vorla::tunhelper::fs {

namespace {

void sync_folder_of(const std::string& path) {
  const std::string parent = parent_of(path);
  UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)platform::full_sync(dir.get());
}

}  // namespace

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
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return fail(EFBIG);
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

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
  if (!parent.empty() && parent != path && !create_dirs(parent, mode)) return false;
  if (::mkdir(path.c_str(), mode) != 0) return errno == EEXIST;
  // mkdir's mode is narrowed by the umask: set it through the folder's own descriptor.
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return dir && ::fchmod(dir.get(), mode) == 0;
}

Status<int> write_file_atomic(const std::string& path, std::string_view bytes, mode_t mode) {
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return fail(errno);
  if (::fchmod(fd.get(), mode) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(err);
  }
  if (!write_all(fd.get(), bytes)) {
    int err = errno ? errno : EIO;
    ::unlink(tmp.c_str());
    return fail(err);
  }
  if (int err = platform::full_sync(fd.get()); err != 0) {
    ::unlink(tmp.c_str());
    return fail(err);
  }
  fd.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(err);
  }
  // The rename itself lives in the folder: sync it too so the new name survives a crash.
  sync_folder_of(path);
  return {};
}

Result<StagedFile, int> StagedFile::create(const std::string& target, std::string_view bytes,
                                           mode_t mode) {
  const std::string parent = parent_of(target);
  const auto slash = target.rfind('/');
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string templ = join(parent.empty() ? "." : parent, "." + name + ".partial-XXXXXX");
  UniqueFd fd(::mkostemp(templ.data(), O_CLOEXEC));
  if (!fd) return fail(errno);
  StagedFile staged(target, templ);
  if (::fchmod(fd.get(), mode) != 0 || !write_all(fd.get(), bytes))
    return fail(errno ? errno : EIO);
  if (int err = platform::full_sync(fd.get()); err != 0) return fail(err);
  return staged;
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)), path_(std::exchange(other.path_, std::string())) {}

StagedFile::~StagedFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

Status<int> StagedFile::commit() {
  if (path_.empty()) return fail(EINVAL);
  if (::rename(path_.c_str(), target_.c_str()) != 0) return fail(errno);
  path_.clear();
  sync_folder_of(target_);
  return {};
}

void remove_tree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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
