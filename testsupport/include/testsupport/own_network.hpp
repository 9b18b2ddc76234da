// enter_own_network: moves the calling test process into a network namespace of its own, with
// only a loopback device that is up, so a test may bind the program's fixed ports (7899, 9090,
// 33210, 9097, 6170) without meeting this machine's own listeners, those of a test run in another
// build folder, or what a failed test left running. As root a plain network namespace; otherwise
// inside a user namespace, which needs a single-threaded process (call it before any thread
// starts). Children the test starts afterwards inherit the namespace, so the stand-in netstat
// sees exactly these sockets.
#pragma once

#include <string>

namespace vorla::testsupport {

// Empty on success, else why it could not be done.
[[nodiscard]] std::string enter_own_network();

}  // namespace vorla::testsupport
