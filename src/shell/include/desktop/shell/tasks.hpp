// The async runtime: a worker pool for tasks (command bodies, the prefetch) and a blocking pool for
// the work that must run there (occupancy check, kernel launch, disconnect clean-up, system-proxy
// and route reads). Both are small std::jthread pools.
//
//   auto job = spawn_blocking([&] { return read_routes(); });   // Join<Routes>
//   Result<Routes, std::string> r = job.wait();                 // "task failed" if it threw
//
// A body that throws ends as kTaskFailedText through its Join, never as a lost answer.
// spawn_detached and Mailbox serve work that nobody waits to end (see there).
// Thread-safe: any thread may spawn; a Join has one owner. Never wait on the main thread for a
// worker task that waits for the main thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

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

// A fixed set of threads over one queue. Thread-safe. Destroying it stops taking jobs, lets the
// running ones finish and drops the queued ones (their Joins then report kTaskFailed).
class ThreadPool {
 public:
  explicit ThreadPool(std::size_t threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `job`; it runs on one of the pool's threads. `job` must not throw (spawn wraps it).
  void post(std::function<void()> job);

 private:
  void run(const std::stop_token& stop);

  std::mutex mu_;
  std::condition_variable_any wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::jthread> threads_;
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

 private:
  template <class F>
  static auto submit(ThreadPool& pool, F&& body) {
    using T = std::invoke_result_t<std::decay_t<F>&>;
    auto task = std::make_shared<std::packaged_task<T()>>(std::forward<F>(body));
    Join<T> join(task->get_future());
    // packaged_task stores a thrown exception in the future instead of letting it escape.
    pool.post([task] { (*task)(); });
    return join;
  }

  ThreadPool workers_;
  ThreadPool blocking_;
};

// Runs `job` on a thread of its own that nobody joins, for work whose caller must not wait for it
// to end: the base race takes the first good answer and leaves the others running until their own
// time-outs, which would hold pool threads (and so other commands) for that long. `failed` runs
// in the job's place when the thread cannot be started or the job throws (nothing may escape a
// thread), so a caller that counts on one message per job always gets it. Both are copied into
// the thread and must not refer to the caller's stack.
template <class Job, class Failed>
void spawn_detached(Job job, Failed failed) {
  const auto report = [](Failed& f) noexcept {
    try {
      f();
    } catch (...) {
    }
  };
  try {
    std::thread([job = std::move(job), failed, report]() mutable noexcept {
      try {
        job();
      } catch (...) {
        report(failed);
      }
    }).detach();
  } catch (...) {
    report(failed);
  }
}

// Where detached jobs leave their results: a send after close() is dropped, so a job never waits
// and a late result vanishes. Thread-safe; share it through a shared_ptr, since the jobs may
// outlive the receiver.
template <class T>
class Mailbox {
 public:
  bool send(T message) {
    {
      std::scoped_lock l(mu_);
      if (closed_) return false;
      queue_.push_back(std::move(message));
    }
    cv_.notify_one();
    return true;
  }
  // The next message, or none when the deadline passed first.
  std::optional<T> receive_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock l(mu_);
    if (!cv_.wait_until(l, deadline, [this] { return !queue_.empty(); })) return std::nullopt;
    T message = std::move(queue_.front());
    queue_.pop_front();
    return message;
  }
  std::optional<T> receive() { return receive_until(std::chrono::steady_clock::time_point::max()); }
  void close() {
    std::scoped_lock l(mu_);
    closed_ = true;
    queue_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  bool closed_ = false;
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
