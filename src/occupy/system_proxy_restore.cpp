// The way back: the system proxy as "proxy-backup.json" recorded it, then the file removed.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "base/io_error.hpp"
#include "base/unique_fd.hpp"
#include "desktop/occupy/system_proxy.hpp"

namespace vorla::desktop {
namespace {

namespace fs = std::filesystem;

struct Kind {
  const char* set_verb;
  const char* state_verb;
};
constexpr Kind kWeb{"-setwebproxy", "-setwebproxystate"};
constexpr Kind kSecure{"-setsecurewebproxy", "-setsecurewebproxystate"};
constexpr Kind kSocks{"-setsocksfirewallproxy", "-setsocksfirewallproxystate"};

// One proxy kind as recorded: set and on when it was on with a server and a port, else off (the
// recorded server and port are not written back).
Status<std::string> restore_kind(const std::string& service, const Kind& kind, bool enabled,
                                 const std::string& server, const std::string& port) {
  if (enabled && !server.empty() && !port.empty()) {
    if (auto set = networksetup_run({kind.set_verb, service, server, port}); !set) return set;
    return networksetup_run({kind.state_verb, service, "on"});
  }
  return networksetup_run({kind.state_verb, service, "off"});
}

Status<std::string> restore_services(const std::vector<MacService>& services) {
  for (const auto& s : services) {
    if (auto r = restore_kind(s.name, kWeb, s.web_enabled, s.web_server, s.web_port); !r) return r;
    if (auto r = restore_kind(s.name, kSecure, s.secure_enabled, s.secure_server, s.secure_port);
        !r) {
      return r;
    }
    if (auto r = restore_kind(s.name, kSocks, s.socks_enabled, s.socks_server, s.socks_port); !r) {
      return r;
    }
  }
  return {};
}

// For a backup that cannot be used whole: on every enabled service it did not cover, each proxy
// still pointing at the client's own port is switched off, so the Mac is never left pointing at a
// kernel that is gone.
Status<std::string> switch_off_own_proxies(const std::vector<MacService>& covered) {
  auto current = read_service_proxies();
  if (!current) {
    if (current.error() == kNoServicesText) return {};
    return fail(current.error());
  }
  std::set<std::string> done;
  for (const auto& s : covered) done.insert(s.name);
  for (const auto& s : *current) {
    if (done.count(s.name)) continue;
    const std::tuple<const Kind&, bool, const std::string&, const std::string&> kinds[] = {
        {kWeb, s.web_enabled, s.web_server, s.web_port},
        {kSecure, s.secure_enabled, s.secure_server, s.secure_port},
        {kSocks, s.socks_enabled, s.socks_server, s.socks_port}};
    for (const auto& [kind, enabled, server, port] : kinds) {
      if (!enabled || !is_own_proxy(server, printed_port(port))) continue;
      if (auto off = networksetup_run({kind.state_verb, s.name, "off"}); !off) return off;
    }
  }
  return {};
}

// The whole file; none when nothing is there.
std::optional<Result<std::string, std::string>> read_backup_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return Result<std::string, std::string>(
        fail(path.filename().string() + ": " + last_io_error_text()));
  }
  std::string text;
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Result<std::string, std::string>(
          fail(path.filename().string() + ": " + last_io_error_text()));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  return Result<std::string, std::string>(std::move(text));
}

}  // namespace

Status<std::string> restore_system_proxy(const fs::path& data_dir) {
  const fs::path path = proxy_backup_path(data_dir);
  auto file = read_backup_file(path);
  if (!file) return {};  // no backup: nothing was changed

  BackupReading reading;
  if (file->ok()) {
    reading = read_proxy_backup(file->value());
  } else {
    reading.error = file->error();
  }
  if (reading.complete) {
    // Only the "macos" list is applied, whatever "platform" says.
    if (auto restored = restore_services(reading.backup.macos); !restored) return restored;
    std::error_code ignored;
    fs::remove(path, ignored);
    return {};
  }

  // A damaged or unreadable backup: what it still records is restored, the client's own proxy
  // is taken off everywhere else, and the file is moved aside so that the next change can record
  // a fresh backup. The reader's error is the answer all the same.
  if (auto restored = restore_services(reading.services); !restored) return restored;
  if (auto off = switch_off_own_proxies(reading.services); !off) return off;
  std::error_code ignored;
  fs::rename(path, fs::path(path.string() + ".damaged"), ignored);
  return fail(reading.error);
}

}  // namespace vorla::desktop
