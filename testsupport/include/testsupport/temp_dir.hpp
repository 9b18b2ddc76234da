// TempDir: a fresh folder for one test, removed with everything in it when the owner goes away,
// and the small file helpers the suites share. One owner, not thread-safe (the folder itself may
// be used from many threads).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vorla::testsupport {

class TempDir {
 public:
  // A new folder "<prefix>-XXXXXX" under the system's temporary folder. Throws std::runtime_error
  // when it cannot be made (a test that cannot have its folder cannot run).
  explicit TempDir(std::string_view prefix = "vorla-test");
  // The same under `parent` (created when missing), for programs that refuse temporary folders.
  TempDir(const std::filesystem::path& parent, std::string_view prefix);
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Gives the owner its permissions back first (a test may have taken them to provoke an error).
  ~TempDir();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(std::string_view name) const {
    return path_ / name;
  }

 private:
  std::filesystem::path path_;
};

// The whole file, or "" when it cannot be read.
[[nodiscard]] std::string read_file(const std::filesystem::path& path);
// Replaces the file's content; creates missing parent folders.
void write_file(const std::filesystem::path& path, std::string_view bytes);
// The permission bits (lstat), or 0 when there is no such file.
[[nodiscard]] unsigned mode_of(const std::filesystem::path& path);

}  // namespace vorla::testsupport
