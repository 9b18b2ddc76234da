// ReachableRoot: a folder for one test that the script finder and the helper accept: outside
// temporary and home folders, and reachable by an unprivileged user (the root tests run the
// desktop side as uid 65534). Under the preferred folder (in the build folder) when that
// qualifies, else under the fallback folder (which only root can make). Removed with everything
// in it when the owner goes away; the shared parent goes too once it is empty. Tests of several
// processes share that parent at once, so a parent that another test's clean-up removes while
// this one is made is simply made again. One owner, not thread-safe.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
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

class ReachableRoot {
 public:
  // "<parent>/<name>-<pid>", made afresh.
  ReachableRoot(const std::filesystem::path& preferred, const std::filesystem::path& fallback,
                const std::string& name) {
    const std::filesystem::path parent = usable_test_parent(preferred) ? preferred : fallback;
    const std::filesystem::path dir = parent / (name + "-" + std::to_string(::getpid()));
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    bool made = false;
    // The parent can vanish between its making and the folder's (another test removed it as
    // empty); a few rounds are more than any number of such clean-ups can take away.
    for (int round = 0; round < 10 && !made; ++round) {
      std::filesystem::create_directories(parent, ec);
      if (ec) return;
      made = ::mkdir(dir.c_str(), 0755) == 0;
      if (!made && errno != ENOENT) return;
    }
    if (!made) return;
    made_ = dir;
    if (::chmod(dir.c_str(), 0755) != 0) return;
    ::chmod(parent.c_str(), 0755);
    if (usable_test_parent(dir)) path_ = dir;
  }
  ~ReachableRoot() {
    if (made_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(made_, ec);
    std::filesystem::remove(made_.parent_path(), ec);  // only when empty: others may share it
  }
  ReachableRoot(const ReachableRoot&) = delete;
  ReachableRoot& operator=(const ReachableRoot&) = delete;

  // None when no such folder could be made (not root, and the build folder does not qualify).
  [[nodiscard]] const std::optional<std::filesystem::path>& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(std::string_view rel) const { return *path_ / rel; }

 private:
  std::optional<std::filesystem::path> path_;
  std::filesystem::path made_;  // removed at the end, even when unusable
};

}  // namespace vorla::desktop::testing
