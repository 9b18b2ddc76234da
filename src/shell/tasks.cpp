#include "desktop/shell/tasks.hpp"

#include <algorithm>

namespace vorla::desktop {

ThreadPool::ThreadPool(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

ThreadPool::~ThreadPool() {
  (void)close(std::chrono::steady_clock::now());
  join();
}

void ThreadPool::join() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

bool ThreadPool::post(std::function<void()> job) {
  {
    MutexLock lock(mu_);
    if (closed_) return false;  // `job` is destroyed after the lock, like a dropped queued job
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

bool ThreadPool::close(std::chrono::steady_clock::time_point deadline) {
  std::deque<std::function<void()>> dropped;
  bool idle = false;
  {
    MutexLock lock(mu_);
    closed_ = true;
    dropped.swap(queue_);
    wake_.notify_all();
    while (running_ != 0) {
      if (!idle_.wait_until(deadline) && running_ != 0) break;
    }
    idle = running_ == 0;
  }
  // Destroyed without the lock: a dropped task's Join wakes its waiter, which may post again.
  dropped.clear();
  return idle;
}

void ThreadPool::run() {
  for (;;) {
    std::function<void()> job;
    {
      MutexLock lock(mu_);
      while (queue_.empty() && !closed_) wake_.wait();
      if (queue_.empty()) return;  // closed
      job = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
    }
    // Jobs come from TaskRuntime::submit, whose packaged_task keeps exceptions in the future;
    // the guard keeps a stray one from ending the process.
    try {
      job();
    } catch (...) {
    }
    job = nullptr;  // the job's captures go before the pool counts it finished
    MutexLock lock(mu_);
    --running_;
    idle_.notify_all();
  }
}

TaskRuntime::TaskRuntime(std::size_t workers, std::size_t blocking)
    : workers_(workers), blocking_(blocking) {}

TaskRuntime& TaskRuntime::instance() {
  // Several service calls and a status poll may wait on the network at once, so the worker pool
  // is not cut to the core count; the blocking pool holds the kernel and proxy work.
  static TaskRuntime* runtime =
      new TaskRuntime(std::max<std::size_t>(8, std::thread::hardware_concurrency()), 8);
  return *runtime;
}

void TaskRuntime::run_detached(std::function<void()> job, std::function<void()> failed) {
  bool started = false;
  {
    MutexLock lock(mu_);
    if (!shut_down_) {
      ++detached_running_;
      started = true;
    }
  }
  if (!started) {
    failed();
    return;
  }
  try {
    std::thread([this, job = std::move(job)]() mutable noexcept {
      job();
      job = nullptr;
      detached_ended();
    }).detach();
  } catch (...) {
    detached_ended();
    failed();
  }
}

void TaskRuntime::detached_ended() {
  MutexLock lock(mu_);
  --detached_running_;
  detached_idle_.notify_all();
}

bool TaskRuntime::shutdown(std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  {
    MutexLock lock(mu_);
    shut_down_ = true;
  }
  // Both close before either is waited for: a running task that waits on a queued blocking job
  // gets kTaskFailed and ends instead of holding the wait.
  (void)blocking_.close(std::chrono::steady_clock::now());
  const bool workers_idle = workers_.close(deadline);
  const bool blocking_idle = blocking_.close(deadline);
  // Idle closed pools' threads have ended or are ending: joined, none is left behind at exit.
  if (workers_idle) workers_.join();
  if (blocking_idle) blocking_.join();
  MutexLock lock(mu_);
  while (detached_running_ != 0) {
    if (!detached_idle_.wait_until(deadline) && detached_running_ != 0) break;
  }
  return workers_idle && blocking_idle && detached_running_ == 0;
}

}  // namespace vorla::desktop
