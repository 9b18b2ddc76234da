// Small POSIX file helpers used inside the helper. Stateless; any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vorla::tunhelper::fs {

// The mode of every folder the helper creates: only root writes in them, anyone may pass through
// (the socket's folder must be reachable by the desktop program).
inline constexpr mode_t kFolderMode = 0755;

// Reads to end of file. More than max_bytes, or a read error: failure with errno (EFBIG for size).
[[nodiscard]] Result<std::string, int> read_all(int fd, std::size_t max_bytes);
// Writes every byte, retrying interrupted writes; a write that makes no progress fails.
[[nodiscard]] bool write_all(int fd, std::string_view bytes);
// The parent folder as text ("" when the path has none, "/" for a file in the root).
[[nodiscard]] std::string parent_of(std::string_view path);
[[nodiscard]] std::string join(std::string_view folder, std::string_view name);
// mkdir -p; every folder it creates gets exactly `mode` (the umask does not narrow it), folders
// that exist are left as they are. On failure errno is left set.
[[nodiscard]] bool create_dirs(const std::string& path, mode_t mode);
// Writes a temporary file beside the target with exactly `mode`, syncs it to the device and
// renames it over the target, so a crash leaves either the old or the new file, never a torn
// one. Returns errno.
[[nodiscard]] Status<int> write_file_atomic(const std::string& path, std::string_view bytes,
                                            mode_t mode);

// A new file beside a target, written whole with exactly `mode` and synced, under a name made
// for it alone (".NAME.partial-XXXXXX" in the target's folder), so it can be checked before it
// replaces the target. Removed when dropped without commit(). One owner.
class StagedFile {
 public:
  [[nodiscard]] static Result<StagedFile, int> create(const std::string& target,
                                                      std::string_view bytes, mode_t mode);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  [[nodiscard]] const std::string& path() const { return path_; }
  // Renames the file over the target and syncs the folder; returns errno.
  [[nodiscard]] Status<int> commit();

 private:
  StagedFile(std::string target, std::string path)
      : target_(std::move(target)), path_(std::move(path)) {}
  std::string target_;
  std::string path_;  // empty once committed or moved from
};
// Removes a folder and everything in it without following links; errors are ignored.
void remove_tree(const std::string& path);

}  // namespace vorla::tunhelper::fs
