// The platform calls the helper needs, one implementation per OS chosen by the build:
// peer identity of a Unix-socket connection and a sync that reaches the device.
// Stateless; any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vorla::tunhelper::platform {

// Effective uid of the connected peer.
[[nodiscard]] std::optional<std::uint32_t> peer_uid(int fd);
// Process id of the connected peer; none when it cannot be read.
[[nodiscard]] std::optional<std::int32_t> peer_pid(int fd);
// Executable path of a process as raw bytes (at most 4096); none when it cannot be read.
[[nodiscard]] std::optional<std::string> process_executable(std::int32_t pid);
// Whether pid names no live process: a signal-0 probe fails with anything but EPERM, or (where
// the system shows it) the process has ended and only waits to be collected by its parent.
[[nodiscard]] bool process_gone(std::int32_t pid);
// Closes every descriptor from `first` up. Async-signal-safe: for use between fork and exec.
void close_descriptors_from(int first);
// Whether the process pid is running the executable at path (its image may have been replaced
// on disk since it started: that still counts).
[[nodiscard]] bool process_runs(std::int32_t pid, const std::string& path);
// fsync is not durable on macOS (the drive may keep the data in its cache): F_FULLFSYNC there.
// Retried while interrupted. Returns 0 or errno.
[[nodiscard]] int full_sync(int fd);
// send() that reports a gone peer as EPIPE instead of raising SIGPIPE.
[[nodiscard]] ssize_t send_no_signal(int fd, const void* data, std::size_t size);

}  // namespace vorla::tunhelper::platform
