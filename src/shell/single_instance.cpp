/*
 * Lets one holder at a time own a data folder, through two checks: a table of folders held inside
 * this process and an fcntl write lock on a file against other processes. Both must succeed before
 * a lock object exists, and destroying it gives up both.
 */
#include "desktop/shell/single_instance.hpp"

#include <fcntl.h>

#include <set>

#include "base/io_error.hpp"
#include "base/mutex.hpp"
#include "client/private_file.hpp"

namespace vorla::desktop {
namespace {

// The folders this process holds; the file lock does not stop the same process. Never
// destroyed, like every table a worker may reach while the process ends.
struct HeldFolders {
  Mutex mu;
  std::set<std::string> keys GUARDED_BY(mu);
};
HeldFolders& held_folders() {
  static auto& held = *new HeldFolders;
  return held;
}

}  // namespace

Result<InstanceLock, InstanceLockError> InstanceLock::acquire(
    const std::filesystem::path& data_dir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(data_dir, ec)) {
    if (auto made = ensure_data_dir(data_dir); !made) {
      return fail(InstanceLockError(std::move(made).error()));
    }
  }
  // Different spellings of one folder, such as a path through a symlink, should give the same key.
  // If resolving fails, the path as given is used.
  std::filesystem::path canonical = std::filesystem::weakly_canonical(data_dir, ec);
  std::string key = (ec ? data_dir : canonical).string();

  HeldFolders& held = held_folders();
  MutexLock guard(held.mu);
  // This must come before the open. Closing any descriptor of a file drops all the fcntl locks the
  // process has on it, so a second attempt would release the first holder's lock.
  if (held.keys.count(key)) return fail(InstanceLockError(AlreadyRunning{}));
  const std::string path = (data_dir / kInstanceLockFileName).string();
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(InstanceLockError(last_io_error_text()));
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd.get(), F_SETLK, &lock) != 0) {
    // POSIX allows either code when another process holds the lock.
    if (errno == EACCES || errno == EAGAIN) return fail(InstanceLockError(AlreadyRunning{}));
    return fail(InstanceLockError(last_io_error_text()));
  }
  held.keys.insert(key);
  return InstanceLock(std::move(fd), std::move(key));
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : fd_(std::move(other.fd_)), key_(std::move(other.key_)) {
  // A moved-from string may keep its text; an empty key tells the destructor to leave the new
  // owner's entry alone.
  other.key_.clear();
}

InstanceLock::~InstanceLock() {
  if (key_.empty()) return;
  HeldFolders& held = held_folders();
  MutexLock guard(held.mu);
  held.keys.erase(key_);
  // Closing the descriptor releases the fcntl lock.
}

}  // namespace vorla::desktop
