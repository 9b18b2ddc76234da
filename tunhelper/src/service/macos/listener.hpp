// The daemon's Unix-socket listener and accepted connections. Every descriptor is close-on-exec,
// so no client connection ever reaches a kernel the daemon starts. One thread.
#pragma once

#include <string>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace vorla::tunhelper::service::macos {

// Binds and listens at path. Failure: the system error's text.
[[nodiscard]] Result<UniqueFd, std::string> bind_listener(const std::string& path);
// One waiting connection, or the errno of accept (EAGAIN when none waits on a non-blocking one).
[[nodiscard]] Result<UniqueFd, int> accept_connection(int listener);

}  // namespace vorla::tunhelper::service::macos
