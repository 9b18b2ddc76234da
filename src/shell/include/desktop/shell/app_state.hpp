// AppState: the desktop program's one managed state, created by setup_app and registered with the
// framework; it lives until the process ends. Command bodies get it through CommandContext.
//
// Thread-safe. Each of the three shared values sits in its own Guarded<T>, whose lock lives only
// inside one call: copy the value out (get), swap a new one in (exchange), or make a short edit in
// place (update). So no lock is ever held across a network call or a wait, and no code can hold
// two at once. Long work runs on copies; cancellation is by the generation numbers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "base/mutex.hpp"
#include "desktop/shell/session.hpp"

namespace vorla::desktop {

template <class T>
class Guarded {  // thread-safe; the lock never outlives a call
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  [[nodiscard]] T get() const EXCLUDES(mu_) {
    MutexLock l(mu_);
    return value_;
  }
  // Puts `v` in and returns the previous value.
  T exchange(T v) EXCLUDES(mu_) {
    MutexLock l(mu_);
    std::swap(v, value_);
    return v;
  }
  // Runs `edit(value&)` under the lock and returns its result: for read-modify-write steps such as
  // raising a generation or check-then-record. `edit` must not wait, make a network call or touch
  // another Guarded; the only I/O allowed is a short local file write or deletion that must be
  // atomic with the check (saving or clearing "session.json" for the session it checked).
  template <class F>
  decltype(auto) update(F&& edit) EXCLUDES(mu_) {
    MutexLock l(mu_);
    return std::forward<F>(edit)(value_);
  }

 private:
  mutable Mutex mu_;
  T value_ GUARDED_BY(mu_){};
};

// Defined by the proxy connection (prefetch and kernel modules); the shell only holds them.
struct PrefetchTask;
struct RunningKernel;

// The subscription prefetch slot.
struct PrefetchSlot {
  // Raised by sign-out and by every stored sign-in; a prefetch whose generation is no longer the
  // slot's drops its result.
  std::uint64_t generation = 0;
  // The prefetch now running (with its done flag and wake-up), recorded under `generation`.
  std::shared_ptr<PrefetchTask> task;
};

// The kernel this program started, if any.
struct KernelState {
  // The running kernel's record; null when none. Copies share one record; whoever swaps it out
  // of the state (exchange) is the one that stops it.
  std::shared_ptr<RunningKernel> running_kernel;
  // Raised by every disconnect; each start step compares it.
  std::uint64_t start_generation = 0;
  // Set while a kernel start is under way (a second start is refused).
  bool starting = false;
};

struct AppState {
  AppState(std::filesystem::path dir, std::optional<Session> restored)
      : data_dir(std::move(dir)),
        prefetch(std::make_shared<Guarded<PrefetchSlot>>()),
        session(std::move(restored)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // The user's application data folder; never changes.
  const std::filesystem::path data_dir;
  // Shared, because a running prefetch task holds it too.
  const std::shared_ptr<Guarded<PrefetchSlot>> prefetch;
  // The signed-in account; none when signed out.
  Guarded<std::optional<Session>> session;
  Guarded<KernelState> kernel_state;
};

}  // namespace vorla::desktop
