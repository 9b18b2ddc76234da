#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include "base/full_sync.hpp"
#include "base/mutex.hpp"
#include "base/unique_fd.hpp"

namespace vorla {
namespace {

class PathLockTable {  // thread-safe
 public:
  void lock(const std::string& key) EXCLUDES(mu_) {
    MutexLock l(mu_);
    while (busy_.count(key)) cv_.wait();
    busy_.insert(key);
  }
  void unlock(const std::string& key) EXCLUDES(mu_) {
    {
      MutexLock l(mu_);
      busy_.erase(key);
    }
    cv_.notify_all();
  }

 private:
  Mutex mu_;
  CondVar cv_{mu_};
  std::set<std::string> busy_ GUARDED_BY(mu_);
};

class PathLock {  // one owner; holds the target's entry for its lifetime
 public:
  explicit PathLock(std::string key) : key_(std::move(key)) {
    if (!key_.empty()) table().lock(key_);
  }
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;
  ~PathLock() {
    if (!key_.empty()) table().unlock(key_);
  }

 private:
  // Never destroyed: a worker may still write a file while the process ends.
  static PathLockTable& table() {
    static auto& t = *new PathLockTable;
    return t;
  }
  std::string key_;
};

std::string lock_key(const std::filesystem::path& target) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(target, ec);
  return (ec ? target : abs).lexically_normal().string();
}

int open_retrying(const char* path, int flags, mode_t mode) {
  int fd = -1;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Creates the temporary file; its path in `tmp`. -1 with errno set on failure.
int open_temp(const std::filesystem::path& target, const AtomicWrite& how, std::string& tmp) {
  constexpr int kWrite = O_WRONLY | O_CLOEXEC | O_NOFOLLOW;
  switch (how.temp) {
    case TempFile::ReuseFixed:
      tmp = target.string() + ".tmp";
      return open_retrying(tmp.c_str(), kWrite | O_CREAT | O_TRUNC, how.mode);
    case TempFile::FreshFixed:
      tmp = target.string() + ".tmp";
      ::unlink(tmp.c_str());
      return open_retrying(tmp.c_str(), kWrite | O_CREAT | O_EXCL, how.mode);
    case TempFile::Unique: {
      tmp = (target.parent_path() / ("." + target.filename().string() + ".partial-XXXXXX")).string();
      return ::mkostemp(tmp.data(), O_CLOEXEC);
    }
  }
  errno = EINVAL;
  return -1;
}

void sync_folder_of(const std::filesystem::path& target) {
  const std::filesystem::path parent = target.parent_path();
  UniqueFd dir(open_retrying(parent.empty() ? "." : parent.c_str(),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  // A failure here leaves a complete file under the new name until a crash; not an error.
  if (dir) (void)full_sync(dir.get());
}

Status<int> write_locked(const std::filesystem::path& target, std::string_view bytes,
                         const AtomicWrite& how, const BeforeRename& before_rename) {
  std::string tmp;
  UniqueFd fd(open_temp(target, how, tmp));
  if (!fd) return fail(errno);
  const auto failed = [&](int err) -> Status<int> {
    fd.reset();
    if (!how.keep_temp_on_failure || how.temp == TempFile::Unique) ::unlink(tmp.c_str());
    return fail(err);
  };
  // A leftover temporary file may carry a wider mode: narrow it before any byte lands. The
  // renamed file keeps it, so no path-based chmod (which would follow a link) is needed later.
  if ((how.exact_mode || how.temp == TempFile::Unique) && ::fchmod(fd.get(), how.mode) != 0) {
    return failed(errno);
  }
  if (int err = write_all_fd(fd.get(), bytes); err != 0) return failed(err);
  if (how.durability != Durability::None) {
    if (int err = full_sync(fd.get()); err != 0) return failed(err);
  }
  fd.reset();
  if (before_rename) {
    int err = 0;
    try {
      err = before_rename(tmp);
    } catch (...) {  // a check that could not finish accepts nothing
      err = ECANCELED;
    }
    if (err != 0) return failed(err);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) return failed(errno);
  if (how.durability == Durability::DataAndName) sync_folder_of(target);
  return {};
}

}  // namespace

int write_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

Status<int> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                              const AtomicWrite& how, const BeforeRename& before_rename) {
  try {
    PathLock lock(how.temp == TempFile::Unique ? std::string() : lock_key(target));
    return write_locked(target, bytes, how, before_rename);
  } catch (const std::exception&) {  // path and string allocation
    return fail(ENOMEM);
  }
}

}  // namespace vorla
