// The reads of the system's settings that may run at once: each networksetup read of a service's
// proxy and the netstat reads of the route and socket tables. Each read that runs beside its
// caller gets a thread of its own, started from the caller's thread, so it sees what the caller
// sees (a thread made earlier elsewhere may sit in another network namespace, whose netstat shows
// other sockets). Its jobs only run a tool and never wait for one another, so a caller on any
// thread (the runtime's blocking pool included) may wait for them. Internal to the occupy module.
#pragma once

#include <future>
#include <system_error>
#include <type_traits>
#include <utility>

namespace vorla::desktop::occupy_detail {

// Starts `read` on a thread of its own; the future gives its value, or rethrows what it threw,
// and its destructor waits for the thread. Without a thread to be had, the read runs when the
// future is asked.
template <class F>
std::future<std::invoke_result_t<std::decay_t<F>&>> start_read(F read) {
  try {
    return std::async(std::launch::async, read);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, std::move(read));
  }
}

}  // namespace vorla::desktop::occupy_detail
