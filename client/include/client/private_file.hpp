// The one writer of the program's private state files, and the creation of the data folder that
// holds them. Failures are returned as the I/O error's text ("<description> (os error N)").
//
// Thread-safe: writers of one target path are serialised inside the process, because all of them
// share the target's fixed ".tmp" name (base/atomic_file.hpp does both).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vorla {

// Writes `bytes` to "<target>.tmp" (opened without following a link, mode 0600 from the start),
// forces them to the device, and renames the temporary file over `target`. The old content stays
// intact until the rename; a failure may leave the ".tmp" file behind.
[[nodiscard]] Status<std::string> write_private_file(const std::filesystem::path& target,
                                                     std::string_view bytes);

// Replaces `target` whole through "<target>.tmp" (opened without following a link, mode 0666
// before the umask) and a rename, without forcing the data to the device: for files that are not
// private but must never be seen half-written. Serialised per target like write_private_file.
[[nodiscard]] Status<std::string> replace_file_whole(const std::filesystem::path& target,
                                                     std::string_view bytes);

// Creates the data folder with its missing parents; the folder itself gets mode 0700 (it holds
// the session and the kernel's secret), parents the usual 0777 before the umask. An existing
// folder is left as it is.
[[nodiscard]] Status<std::string> ensure_data_dir(const std::filesystem::path& dir);

// Reads a whole file; a failure is the I/O error's text.
[[nodiscard]] Result<std::string, std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace vorla
