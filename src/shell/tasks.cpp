#include "desktop/shell/tasks.hpp"

#include <algorithm>

namespace vorla::desktop {

ThreadPool::ThreadPool(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this](const std::stop_token& stop) { run(stop); });
  }
}

ThreadPool::~ThreadPool() {
  for (auto& t : threads_) t.request_stop();
  wake_.notify_all();
  threads_.clear();  // joins
}

void ThreadPool::post(std::function<void()> job) {
  {
    std::scoped_lock lock(mu_);
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void ThreadPool::run(const std::stop_token& stop) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, stop, [this] { return !queue_.empty(); });
      if (stop.stop_requested()) return;  // queued jobs are dropped with the pool
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // Jobs come from TaskRuntime::submit, whose packaged_task keeps exceptions in the future;
    // the guard keeps a stray one from ending the process.
    try {
      job();
    } catch (...) {
    }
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

}  // namespace vorla::desktop
