// A private folder for one test under the build folder (never a temporary folder: the helper
// refuses those). Removed when the test ends. One owner, not thread-safe.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace vorla::tunhelper::testing {

class TestRoot {
 public:
  explicit TestRoot(const std::string& name)
      : path_(std::string(VORLA_TUNHELPER_TEST_ROOT) + "/" + name + "-" +
              std::to_string(::getpid())) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    std::filesystem::create_directories(path_);
  }
  ~TestRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TestRoot(const TestRoot&) = delete;
  TestRoot& operator=(const TestRoot&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// A folder for a test whose processes drop to another user: every folder above it lets others
// pass, so the dropped user reaches what the test puts there wherever the clone lies (root's
// home folder is 0700). Made under /var/lib or /opt, never a temporary folder (the helper refuses
// those), unique per run, removed when the test ends. One owner, not thread-safe.
class ReachableRoot {
 public:
  explicit ReachableRoot(const std::string& name) {
    for (const char* base : {"/var/lib", "/opt"}) {
      if (!others_may_pass(base)) continue;
      std::string templ = std::string(base) + "/vorla-tunhelper-" + name + "-XXXXXX";
      if (::mkdtemp(templ.data()) == nullptr) {
        error_ += templ + ": " + std::strerror(errno) + "; ";
        continue;
      }
      if (::chmod(templ.c_str(), 0755) != 0) {
        error_ += templ + ": chmod: " + std::strerror(errno) + "; ";
        ::rmdir(templ.c_str());
        continue;
      }
      path_ = templ;
      return;
    }
    error_ += "no folder under /var/lib or /opt that every user may pass through";
  }
  ~ReachableRoot() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ReachableRoot(const ReachableRoot&) = delete;
  ReachableRoot& operator=(const ReachableRoot&) = delete;

  // Empty when no folder could be made; error() then says why.
  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  static bool others_may_pass(const std::string& folder) {
    std::string prefix;
    for (const auto& part : std::filesystem::path(folder)) {
      prefix = (std::filesystem::path(prefix) / part).string();
      struct stat st {};
      if (::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !(st.st_mode & S_IXOTH)) {
        return false;
      }
    }
    return true;
  }

  std::string path_;
  std::string error_;
};

// Sets the process's file-creation mask for one scope, to show that a mode does not depend on it.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

inline mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

inline void write_file(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(path.c_str(), mode);
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace vorla::tunhelper::testing
