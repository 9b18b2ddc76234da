// The subscription prefetch (see desktop/prefetch/prefetch.hpp).
#include "desktop/prefetch/prefetch.hpp"

#include <utility>

#include "base/white_space.hpp"
#include "client/api_base.hpp"
#include "client/security.hpp"
#include "client/subscribe.hpp"
#include "desktop/prefetch/api_proxy.hpp"
#include "desktop/prefetch/subscription_cache.hpp"
#include "desktop/shell/tasks.hpp"

namespace vorla::desktop {
namespace {

// The summary and then the content; none on any failure (the prefetch reports nothing).
std::optional<std::string> fetch_for(const Session& session) {
  ClientResult<std::string> base = normalize_api_base(session.api_base);
  if (!base) return std::nullopt;
  const std::optional<std::string> proxy = pick_api_proxy();
  const std::optional<std::string_view> via =
      proxy ? std::optional<std::string_view>(*proxy) : std::nullopt;
  ClientResult<SubscribeInfo> info = get_subscribe(
      *base, security_config_from_env(*base), SessionAuth{session.auth_data, session.token}, via);
  if (!info) return std::nullopt;
  const std::string_view url = trim_white_space(info->subscribe_url);
  if (url.empty()) return std::nullopt;
  ClientResult<std::string> content = fetch_subscription_content(url, via);
  if (!content) return std::nullopt;
  return std::move(content).value();
}

}  // namespace

WakeUp::Ticket WakeUp::register_waiter() const {
  MutexLock l(mu_);
  return given_;
}

bool WakeUp::wait(Ticket ticket, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock l(mu_);
  while (given_ == ticket) {
    if (!cv_.wait_until(deadline)) return given_ != ticket;
  }
  return true;
}

void WakeUp::wake_all() {
  {
    MutexLock l(mu_);
    ++given_;
  }
  cv_.notify_all();
}

void PrefetchTask::finish() {
  done.store(true, std::memory_order_seq_cst);
  wake_up.wake_all();
}

std::shared_ptr<PrefetchTask> running_prefetch(const Guarded<PrefetchSlot>& slot) {
  const PrefetchSlot now = slot.get();
  if (now.task && now.task->generation == now.generation && !now.task->is_done()) return now.task;
  return nullptr;
}

void prefetch_subscription(const std::filesystem::path& data_dir,
                           const std::shared_ptr<Guarded<PrefetchSlot>>& slot,
                           const std::shared_ptr<PrefetchTask>& task, const Session& session) {
  try {
    const std::optional<std::string> text = fetch_for(session);
    // Under the slot's lock, so that a sign-out raising the generation cannot slip in between
    // the check and the write. The write's outcome does not matter to anyone here.
    slot->update([&](PrefetchSlot& s) {
      if (text && s.generation == task->generation) (void)write_subscription_cache(data_dir, *text);
    });
  } catch (...) {
    // Allocation or a library throwing: the task ends without a subscription, like any failure.
  }
  // Always, or a waiter would wait for a task that never ends.
  task->finish();
}

void start_prefetch(AppState& state) {
  const bool has_session =
      state.session.update([](const std::optional<Session>& s) { return s.has_value(); });
  if (running_prefetch(*state.prefetch)) return;  // it serves the current session
  if (!has_session) return;
  std::optional<Session> session = state.session.get();
  if (!session) return;  // signed out in the meantime
  std::shared_ptr<PrefetchTask> task =
      state.prefetch->update([](PrefetchSlot& slot) -> std::shared_ptr<PrefetchTask> {
        // A concurrent caller may have been faster.
        if (slot.task && slot.task->generation == slot.generation && !slot.task->is_done()) {
          return nullptr;
        }
        slot.task = std::make_shared<PrefetchTask>(slot.generation);
        return slot.task;
      });
  if (!task) return;
  // Nobody waits on the job itself; waiters use the task's done flag and wake-up.
  (void)spawn([dir = state.data_dir, slot = state.prefetch, task, s = std::move(*session)] {
    prefetch_subscription(dir, slot, task, s);
  });
}

std::optional<std::string> cached_or_prefetched_subscription(const AppState& state,
                                                             std::chrono::milliseconds poll) {
  if (std::optional<std::string> cached = read_subscription_cache(state.data_dir)) return cached;
  while (std::shared_ptr<PrefetchTask> task = running_prefetch(*state.prefetch)) {
    // Registered before the look at the cache and the flag: a wake-up in between is kept.
    const WakeUp::Ticket ticket = task->wake_up.register_waiter();
    if (std::optional<std::string> cached = read_subscription_cache(state.data_dir)) return cached;
    if (task->is_done()) break;
    task->wake_up.wait(ticket, poll);
  }
  return read_subscription_cache(state.data_dir);
}

}  // namespace vorla::desktop
