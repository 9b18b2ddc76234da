#include "client/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>

#include "base/io_error.hpp"
#include "base/unique_fd.hpp"
#include "full_sync.hpp"

namespace vorla {
namespace {

// In-process lock table (as LevelDB keeps for its lock files): the ".tmp" name is fixed per
// target, so two writers of one target would otherwise write into the same temporary file.
class PathLockTable {  // thread-safe
 public:
  void lock(const std::string& key) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !busy_.count(key); });
    busy_.insert(key);
  }
  void unlock(const std::string& key) {
    {
      std::scoped_lock l(mu_);
      busy_.erase(key);
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> busy_;
};

PathLockTable& path_locks() {
  static PathLockTable table;
  return table;
}

class PathLock {  // one owner; holds the target's entry for its lifetime
 public:
  explicit PathLock(std::string key) : key_(std::move(key)) { path_locks().lock(key_); }
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;
  ~PathLock() { path_locks().unlock(key_); }

 private:
  std::string key_;
};

std::string lock_key(const std::filesystem::path& target) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(target, ec);
  return (ec ? target : abs).lexically_normal().string();
}

struct WriteMode {
  bool private_file;  // mode 0600 forced at once, and a full sync before the rename
};

Status<std::string> write_locked(const std::filesystem::path& target, std::string_view bytes,
                                 WriteMode mode) {
  std::filesystem::path tmp = target;
  tmp += ".tmp";

  const mode_t create_mode = mode.private_file ? 0600 : 0666;
  int raw = -1;
  do {
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, create_mode);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return fail(last_io_error_text());
  UniqueFd fd(raw);
  // A temporary file left by an older run may carry a wider mode: narrow it before any byte lands.
  if (mode.private_file && ::fchmod(fd.get(), 0600) != 0) return fail(last_io_error_text());

  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_io_error_text());
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (mode.private_file) {
    if (int err = detail::full_sync(fd.get()); err != 0) return fail(io_error_text(err));
  }
  fd.reset();

  // The renamed file already has mode 0600 from the fchmod above, so no path-based chmod (which
  // would follow a link put in its place) is needed afterwards.
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(last_io_error_text());
  return {};
}

}  // namespace

Status<std::string> write_private_file(const std::filesystem::path& target,
                                       std::string_view bytes) {
  try {
    PathLock lock(lock_key(target));
    return write_locked(target, bytes, WriteMode{true});
  } catch (const std::exception&) {
    return fail(io_error_text(ENOMEM));
  }
}

Status<std::string> replace_file_whole(const std::filesystem::path& target,
                                       std::string_view bytes) {
  try {
    PathLock lock(lock_key(target));
    return write_locked(target, bytes, WriteMode{false});
  } catch (const std::exception&) {
    return fail(io_error_text(ENOMEM));
  }
}

Status<std::string> ensure_data_dir(const std::filesystem::path& dir) {
  try {
    std::error_code ec;
    std::filesystem::path d = dir;
    if (!d.has_filename()) d = d.parent_path();  // "folder/" names the folder itself
    const auto parent = d.parent_path();
    if (!parent.empty() && parent != d) {
      std::filesystem::create_directories(parent, ec);
      if (ec) return fail(io_error_text(ec));
    }
    if (::mkdir(d.c_str(), 0700) == 0) return {};
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(io_error_text(err));
  } catch (const std::exception&) {
    return fail(io_error_text(ENOMEM));
  }
}

Result<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  try {
    int raw = -1;
    do {
      raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return fail(last_io_error_text());
    UniqueFd fd(raw);
    std::string out;
    char buf[16384];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(last_io_error_text());
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  } catch (const std::exception&) {
    return fail(io_error_text(ENOMEM));
  }
}

}  // namespace vorla
