// One desktop program per user at a time, as macOS gives an application bundle: an exclusive
// record lock on "vorlane-client.lock" in the data folder, held for the life of the process.
// A second program finds the lock taken and exits without touching anything.
//
// fcntl locks do not conflict inside one process, so an in-process table of held folders makes a
// second acquire in the same process fail too. Thread-safe; the lock is released when the
// InstanceLock is destroyed (or the process ends).
#pragma once

#include <filesystem>
#include <string>
#include <variant>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace vorla::desktop {

inline constexpr std::string_view kInstanceLockFileName = "vorlane-client.lock";
inline constexpr std::string_view kAlreadyRunningText = "Vorlanix 已在运行。";

struct AlreadyRunning {};
// An I/O failure: the error's text.
using InstanceLockError = std::variant<AlreadyRunning, std::string>;

class InstanceLock {
 public:
  // Creates the data folder (0700) when missing, then takes the lock.
  [[nodiscard]] static Result<InstanceLock, InstanceLockError> acquire(
      const std::filesystem::path& data_dir);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  InstanceLock(UniqueFd fd, std::string key) : fd_(std::move(fd)), key_(std::move(key)) {}
  UniqueFd fd_;
  std::string key_;  // the folder in the in-process table; empty once moved from
};

}  // namespace vorla::desktop
