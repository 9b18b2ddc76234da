// Forcing a file's data to the storage device. On macOS fsync only reaches the drive's cache, so
// F_FULLFSYNC is used there, with fsync as the fallback on file systems that refuse it (network
// volumes, FAT); elsewhere fsync is the strongest call there is. The build picks the file
// (full_sync_macos.cpp where F_FULLFSYNC exists, else full_sync_posix.cpp). Any thread.
#pragma once

namespace vorla {

// 0 on success, else the errno value. Retried while interrupted by a signal.
[[nodiscard]] int full_sync(int fd);

}  // namespace vorla
