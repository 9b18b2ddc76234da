// Forcing a file's data to the storage device. macOS needs F_FULLFSYNC for that (its fsync only
// reaches the drive's cache); elsewhere fsync is the strongest call there is.
// Any thread.
#pragma once

namespace vorla::detail {

// 0 on success, else the errno value. Retried while interrupted by a signal.
[[nodiscard]] int full_sync(int fd);

}  // namespace vorla::detail
