// The async runtime: a worker pool for tasks (command bodies, the prefetch) and a blocking pool for
// the work that must run there (occupancy check, kernel launch, disconnect clean-up, system-proxy
// and route reads). Both are small thread pools.
//
//   auto job = spawn_blocking([&] { return read_routes(); });   // Join<Routes>
//   Result<Routes, std::string> r = job.wait();                 // "task failed" if it threw
//
// A body that throws ends as kTaskFailedText through its Join, never as a lost answer.
// spawn_detached and Mailbox serve work that nobody waits to end (see there).
// Thread-safe: any thread may spawn; a Join has one owner. Never wait on the main thread for a
// worker task that waits for the main thread.
//
// The program ends the process's runtime once, after its exit hook (TaskRuntime::shutdown): from
// then on nothing new starts (a job spawned later reports kTaskFailed at once) and what still
// runs gets a bounded time to finish.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/mutex.hpp"
#include "base/result.hpp"
#include "host/invoke.hpp"

namespace vorla::desktop {

// The one text of a job that threw: the framework's text for a call whose body failed.
inline constexpr std::string_view kTaskFailed = host::kTaskFailedText;

// The outcome of one spawned job. Move-only; wait() may be called once.
template <class T>
class Join {
 public:
  explicit Join(std::future<T> f) : future_(std::move(f)) {}

  // Blocks until the job has finished; its value, or kTaskFailed when it threw.
  Result<T, std::string> wait() {
    try {
      if constexpr (std::is_void_v<T>) {
        future_.get();
        return {};
      } else {
        return future_.get();
      }
    } catch (...) {
      return fail(std::string(kTaskFailed));
    }
  }
  // True once the job has finished (or the timeout passed without it: false).
  bool wait_for(std::chrono::milliseconds timeout) const {
    return future_.wait_for(timeout) == std::future_status::ready;
  }

 private:
  std::future<T> future_;
};

// A fixed set of threads over one queue. Thread-safe. Destroying it closes it (see close) and
// joins its threads, waiting for the running jobs however long they take.
class ThreadPool {
 public:
  explicit ThreadPool(std::size_t threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `job`; it runs on one of the pool's threads. `job` must not throw (spawn wraps it).
  // False, and `job` is dropped, once the pool is closed.
  bool post(std::function<void()> job) EXCLUDES(mu_);

  // Takes no job from now on and drops the queued ones (their Joins report kTaskFailed); true
  // once no job runs, false when some still run at `deadline`.
  bool close(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);

  // Joins the pool's threads, which end once it is closed and no job runs; call it only then
  // (or it waits for the running jobs). One caller at a time.
  void join();

 private:
  void run() EXCLUDES(mu_);

  Mutex mu_;
  CondVar wake_{mu_};  // a job queued, or the pool closed
  CondVar idle_{mu_};  // a job finished
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  std::size_t running_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;  // constant after construction
};

class TaskRuntime {
 public:
  TaskRuntime(std::size_t workers, std::size_t blocking);

  // The process's runtime, created on first use and never destroyed: worker threads may still be
  // inside a network call when the program exits.
  static TaskRuntime& instance();

  template <class F>
  auto spawn(F&& body) {
    return submit(workers_, std::forward<F>(body));
  }
  template <class F>
  auto spawn_blocking(F&& body) {
    return submit(blocking_, std::forward<F>(body));
  }

  // Runs `job` on a thread of its own that nobody joins (see spawn_detached); runs `failed` in
  // its place once the runtime is shut down or when no thread can be started.
  void run_detached(std::function<void()> job, std::function<void()> failed) EXCLUDES(mu_);

  // The end of the runtime: both pools close, no detached job starts, and what still runs gets
  // until `grace` has passed. True when nothing runs any more.
  bool shutdown(std::chrono::milliseconds grace) EXCLUDES(mu_);

 private:
  template <class F>
  static auto submit(ThreadPool& pool, F&& body) {
    using T = std::invoke_result_t<std::decay_t<F>&>;
    auto task = std::make_shared<std::packaged_task<T()>>(std::forward<F>(body));
    Join<T> join(task->get_future());
    // packaged_task stores a thrown exception in the future instead of letting it escape; a task
    // the pool drops unrun breaks its promise, which the Join reports as kTaskFailed.
    (void)pool.post([task] { (*task)(); });
    return join;
  }
  void detached_ended() EXCLUDES(mu_);

  ThreadPool workers_;
  ThreadPool blocking_;
  Mutex mu_;
  CondVar detached_idle_{mu_};
  std::size_t detached_running_ GUARDED_BY(mu_) = 0;
  bool shut_down_ GUARDED_BY(mu_) = false;
};

// Runs `job` on a thread of its own that nobody joins, for work whose caller must not wait for it
// to end: the base race takes the first good answer and leaves the others running until their own
// time-outs, which would hold pool threads (and so other commands) for that long. `failed` runs
// in the job's place when the thread cannot be started, the runtime has shut down or the job
// throws (nothing may escape a thread), so a caller that counts on one message per job always
// gets it. Both are copied into the thread and must not refer to the caller's stack.
template <class Job, class Failed>
void spawn_detached(Job job, Failed failed) {
  auto report = [failed]() mutable noexcept {
    try {
      failed();
    } catch (...) {
    }
  };
  TaskRuntime::instance().run_detached(
      [job = std::move(job), report]() mutable noexcept {
        try {
          job();
        } catch (...) {
          report();
        }
      },
      report);
}

// Where detached jobs leave their results: a send after close() is dropped, so a job never waits
// and a late result vanishes. Thread-safe; share it through a shared_ptr, since the jobs may
// outlive the receiver.
template <class T>
class Mailbox {
 public:
  bool send(T message) EXCLUDES(mu_) {
    {
      MutexLock l(mu_);
      if (closed_) return false;
      queue_.push_back(std::move(message));
    }
    cv_.notify_one();
    return true;
  }
  // The next message, or none when the deadline passed first.
  std::optional<T> receive_until(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_) {
    MutexLock l(mu_);
    while (queue_.empty()) {
      if (!cv_.wait_until(deadline) && queue_.empty()) return std::nullopt;
    }
    T message = std::move(queue_.front());
    queue_.pop_front();
    return message;
  }
  std::optional<T> receive() { return receive_until(std::chrono::steady_clock::time_point::max()); }
  void close() EXCLUDES(mu_) {
    MutexLock l(mu_);
    closed_ = true;
    queue_.clear();
  }

 private:
  Mutex mu_;
  CondVar cv_{mu_};
  std::deque<T> queue_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

template <class F>
auto spawn(F&& body) {
  return TaskRuntime::instance().spawn(std::forward<F>(body));
}
template <class F>
auto spawn_blocking(F&& body) {
  return TaskRuntime::instance().spawn_blocking(std::forward<F>(body));
}

}  // namespace vorla::desktop
