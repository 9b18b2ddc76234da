// OverrideSlot<T>: a process-wide value that test programs replace (tool paths, the helper's
// socket, service and probe addresses); the window program never does, and then every reader
// gets the built-in value. Thread-safe. Make each slot with `static auto& s = *new
// OverrideSlot<T>;`: it is never destroyed, so a worker still running while the process ends can
// read it.
#pragma once

#include <optional>
#include <utility>

#include "base/mutex.hpp"

namespace vorla::desktop {

template <class T>
class OverrideSlot {
 public:
  [[nodiscard]] std::optional<T> get() const EXCLUDES(mu_) {
    MutexLock l(mu_);
    return value_;
  }
  // None puts the built-in value back.
  void replace(std::optional<T> value) EXCLUDES(mu_) {
    MutexLock l(mu_);
    value_ = std::move(value);
  }

 private:
  mutable Mutex mu_;
  std::optional<T> value_ GUARDED_BY(mu_);
};

}  // namespace vorla::desktop
