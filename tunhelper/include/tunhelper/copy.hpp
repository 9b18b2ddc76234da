// Reading and writing files at caller-supplied paths without following symbolic links.
// Stateless; runs on the helper's thread. Contents are whole byte strings.
//
// A path is walked from the root folder one component at a time, each folder opened relative to
// the one before it without following a link, and the file is opened relative to its folder and
// checked through the descriptor it is read from. Checking each prefix first and opening the
// whole path afterwards would let a caller swap a folder for a link in between.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vorla::tunhelper::copy {

// Member names are the reply texts; the first refusal wins, in the order of the checks.
enum class CopyError { Symlink, Escape, Meta, NotFile, Io };
inline constexpr CopyError kAllCopyErrors[] = {CopyError::Symlink, CopyError::Escape,
                                               CopyError::Meta, CopyError::NotFile, CopyError::Io};

[[nodiscard]] const char* to_text(CopyError error);

// A NUL or a shell metacharacter: Meta; relative, "." or "..": Escape.
[[nodiscard]] Status<CopyError> reject_path(std::string_view path);
// Every prefix of the path (root excluded, the path itself included) must exist and not be a link.
[[nodiscard]] Status<CopyError> assert_no_symlink_components(std::string_view path);

// A file as read, with what its descriptor said about it.
struct FileRead {
  std::string bytes;
  std::uint32_t owner = 0;
  mode_t mode = 0;  // permission bits
};
// Reads a regular file; a named pipe or device is refused, never waited on. A file longer than
// max_bytes is an Io failure, found before more than max_bytes are held.
[[nodiscard]] Result<FileRead, CopyError> read_regular_file(
    std::string_view path, std::size_t max_bytes = std::numeric_limits<std::size_t>::max());
[[nodiscard]] Result<std::string, CopyError> read_regular_nofollow(
    std::string_view path, std::size_t max_bytes = std::numeric_limits<std::size_t>::max());
// Replaces the file with a new one, created exclusively with exactly `mode`; missing folders on
// the way are created with mode 0755 exactly, whatever the umask.
[[nodiscard]] Status<CopyError> write_regular_nofollow(std::string_view path,
                                                       std::string_view bytes, mode_t mode = 0644);

}  // namespace vorla::tunhelper::copy
