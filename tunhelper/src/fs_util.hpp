// Small POSIX file helpers used inside the helper (whole-file replacement is base's
// write_file_atomic). Stateless; any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/atomic_file.hpp"
#include "base/result.hpp"

namespace vorla::tunhelper::fs {

// The mode of every folder the helper creates: only root writes in them, anyone may pass through
// (the socket's folder must be reachable by the desktop program).
inline constexpr mode_t kFolderMode = 0755;

// How the helper replaces its state and service files: a fresh temporary file (a link left in its
// place is removed, never followed), the exact mode, and the data and the new name synced.
[[nodiscard]] inline AtomicWrite root_file_write(mode_t mode) {
  return AtomicWrite{
      .mode = mode, .durability = Durability::DataAndName, .temp = TempFile::FreshFixed};
}

// Reads to end of file. More than max_bytes, or a read error: failure with errno (EFBIG for size).
[[nodiscard]] Result<std::string, int> read_all(int fd, std::size_t max_bytes);
// The parent folder as text ("" when the path has none, "/" for a file in the root).
[[nodiscard]] std::string parent_of(std::string_view path);
[[nodiscard]] std::string join(std::string_view folder, std::string_view name);
// mkdir -p; every folder it creates gets exactly `mode` (the umask does not narrow it), folders
// that exist are left as they are. On failure errno is left set.
[[nodiscard]] bool create_dirs(const std::string& path, mode_t mode);
// Removes a folder and everything in it without following links; errors are ignored.
void remove_tree(const std::string& path);

}  // namespace vorla::tunhelper::fs
