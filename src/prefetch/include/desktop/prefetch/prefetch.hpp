// The subscription prefetch: a background fetch of the signed-in account's subscription, started
// at start-up with a saved session and after every sign-in (start_prefetch), whose result lands in
// "subscribe-cache.yaml" (subscription_cache.hpp) only while its generation is still the slot's. A
// sign-out or a new sign-in raises the slot's generation; an earlier task is then stale: it runs to
// its end but writes nothing.
//
// Ownership: the slot is shared between AppState and every running prefetch; a PrefetchTask is
// shared between the slot, its running body and any waiter. Everything here is thread-safe; the
// slot's lock is held only to read or replace its fields, and, at the end of a prefetch, across
// the generation check and the cache write, so a sign-out cannot come between the two.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.hpp"
#include "desktop/shell/app_state.hpp"

namespace vorla::desktop {

// A notification that wakes every waiter registered when it is given. A waiter registers first
// and checks its condition after, so a wake-up given between the check and the wait is not lost.
// Thread-safe.
class WakeUp {
 public:
  using Ticket = std::uint64_t;

  [[nodiscard]] Ticket register_waiter() const EXCLUDES(mu_);
  // Blocks until a wake-up given after `ticket` was taken, or until `timeout` passes; true when
  // woken.
  bool wait(Ticket ticket, std::chrono::milliseconds timeout) const EXCLUDES(mu_);
  void wake_all() EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  mutable CondVar cv_{mu_};
  std::uint64_t given_ GUARDED_BY(mu_) = 0;
};

// One prefetch, from its start until it has finished (with or without a subscription).
struct PrefetchTask {
  explicit PrefetchTask(std::uint64_t gen) : generation(gen) {}
  PrefetchTask(const PrefetchTask&) = delete;
  PrefetchTask& operator=(const PrefetchTask&) = delete;

  // Sets `done` (once; sequentially consistent) and then gives the wake-up.
  void finish();
  [[nodiscard]] bool is_done() const { return done.load(std::memory_order_acquire); }

  // The slot's generation when the task was created.
  const std::uint64_t generation;
  WakeUp wake_up;
  std::atomic<bool> done{false};
};

// The slot's task when it belongs to the slot's current generation and has not finished; null
// otherwise.
[[nodiscard]] std::shared_ptr<PrefetchTask> running_prefetch(const Guarded<PrefetchSlot>& slot);

// The body of a prefetch task: the account summary and the subscription content for `session`
// (through pick_api_proxy's choice), written to the cache in `data_dir` only while the slot's
// generation is still the task's; then the task is finished. Every failure ends silently without
// a subscription. Blocking; never throws; the task is finished on every path.
void prefetch_subscription(const std::filesystem::path& data_dir,
                           const std::shared_ptr<Guarded<PrefetchSlot>>& slot,
                           const std::shared_ptr<PrefetchTask>& task, const Session& session);

// Starts the subscription prefetch for the held session unless one of the current generation
// runs. Any thread; returns at once.
void start_prefetch(AppState& state);

// How long the connect command's wait sleeps between two looks when no wake-up comes.
inline constexpr std::chrono::milliseconds kPrefetchPollInterval{40};

// The subscription the connect command takes before fetching one itself: the cached text; else,
// while a prefetch of the current generation runs, the text it writes to the cache (woken by the
// task, or looking again every `poll`); else the cache's text once more after the wait. None when
// none of these gives a text: the caller then fetches. Blocking, with no limit of its own (the
// prefetch bounds itself); call it on a task, never on the main thread.
[[nodiscard]] std::optional<std::string> cached_or_prefetched_subscription(
    const AppState& state, std::chrono::milliseconds poll = kPrefetchPollInterval);

}  // namespace vorla::desktop
