// Small POSIX file helpers used inside the helper. Stateless; any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vorla::tunhelper::fs {

// Reads to end of file. More than max_bytes, or a read error: failure with errno (EFBIG for size).
[[nodiscard]] Result<std::string, int> read_all(int fd, std::size_t max_bytes);
// Writes every byte, retrying interrupted writes; a write that makes no progress fails.
[[nodiscard]] bool write_all(int fd, std::string_view bytes);
// The parent folder as text ("" when the path has none, "/" for a file in the root).
[[nodiscard]] std::string parent_of(std::string_view path);
[[nodiscard]] std::string join(std::string_view folder, std::string_view name);
// mkdir -p; on failure errno is left set.
[[nodiscard]] bool create_dirs(const std::string& path, mode_t mode);
// Writes a temporary file beside the target, syncs it to the device and renames it over the
// target, so a crash leaves either the old or the new file, never a torn one. Returns errno.
[[nodiscard]] Status<int> write_file_atomic(const std::string& path, std::string_view bytes,
                                            mode_t mode);
// Removes a folder and everything in it without following links; errors are ignored.
void remove_tree(const std::string& path);

}  // namespace vorla::tunhelper::fs
