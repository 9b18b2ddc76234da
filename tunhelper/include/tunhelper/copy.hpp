// Reading and writing files at caller-supplied paths without following symbolic links.
// Stateless; runs on the helper's thread. Contents are whole byte strings.
#pragma once

#include <cstddef>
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

[[nodiscard]] Status<CopyError> reject_path(std::string_view path);
// Every prefix of the path (root excluded, the path itself included) must exist and not be a link.
[[nodiscard]] Status<CopyError> assert_no_symlink_components(std::string_view path);
// Reads a regular file; a named pipe or device is refused, never waited on. A file longer than
// max_bytes is an Io failure.
[[nodiscard]] Result<std::string, CopyError> read_regular_nofollow(
    std::string_view path, std::size_t max_bytes = std::numeric_limits<std::size_t>::max());
// Replaces the file with a new one (mode 0644 before the umask), created exclusively.
[[nodiscard]] Status<CopyError> write_regular_nofollow(std::string_view path,
                                                       std::string_view bytes);

}  // namespace vorla::tunhelper::copy
