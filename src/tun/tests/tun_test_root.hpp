// A folder for one TUN test that the script finder and the helper accept: outside temporary and
// home folders, and reachable by an unprivileged user (the process tests run the desktop side as
// uid 65534). Under the build folder when that qualifies, else under the fallback folder (which
// only root can make). Removed with everything in it when the owner goes away. One owner, not
// thread-safe.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vorla::desktop::testing {

// True when no part of the path is a temporary, home or Application Support folder, and every
// existing folder on the way lets others pass.
inline bool usable_test_parent(const std::filesystem::path& dir) {
  const std::string text = dir.string();
  constexpr std::array<std::string_view, 9> kRefusedStarts = {
      "/tmp",  "/var/tmp", "/dev/shm",     "/home",    "/Users",
      "/root", "/private", "/var/folders", "/run/user"};
  for (std::string_view start : kRefusedStarts) {
    if (text.starts_with(start) && (text.size() == start.size() || text[start.size()] == '/')) {
      return false;
    }
  }
  if (text.find("/tmp/") != std::string::npos ||
      text.find("/Application Support/") != std::string::npos) {
    return false;
  }
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) == 0) return false;
    if (p == p.root_path()) break;
  }
  return true;
}

class TunTestRoot {
 public:
  explicit TunTestRoot(const std::string& name) {
    const std::filesystem::path preferred(VORLA_TUN_TEST_ROOT);
    const std::filesystem::path parent = usable_test_parent(preferred)
                                             ? preferred
                                             : std::filesystem::path(VORLA_TUN_TEST_ROOT_FALLBACK);
    std::error_code ec;
    const auto dir = parent / (name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir, ec);
    if (ec || ::chmod(dir.c_str(), 0755) != 0) return;
    ::chmod(parent.c_str(), 0755);
    path_ = dir;
    parent_ = parent;
  }
  ~TunTestRoot() {
    if (!path_) return;
    std::error_code ec;
    std::filesystem::remove_all(*path_, ec);
    std::filesystem::remove(parent_, ec);  // only when empty: other tests may share it
  }
  TunTestRoot(const TunTestRoot&) = delete;
  TunTestRoot& operator=(const TunTestRoot&) = delete;

  // None when no such folder could be made (not root, and the build folder does not qualify).
  [[nodiscard]] const std::optional<std::filesystem::path>& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(std::string_view rel) const { return *path_ / rel; }

 private:
  std::optional<std::filesystem::path> path_;
  std::filesystem::path parent_;
};

}  // namespace vorla::desktop::testing
