// The system proxy's changes and the record of what was there before: "proxy-backup.json" in the
// data folder's "kernel" folder, the single way back (restore_system_proxy re-applies it and
// deletes it).
//
// The record is written whole (temporary file and rename, forced to the disk) before the first
// change is made, and never replaced while it exists, so it always holds the settings from before
// the first change since the last successful restore: a change that fails part-way, or a program
// killed between two networksetup runs, can always be undone.
//
// No state besides the file; no lock (the file system and the Mac's settings are the shared
// state). Blocks the calling thread while networksetup runs; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "desktop/occupy/network_services.hpp"

namespace vorla::desktop {

// Parts of the file format only; this program never fills them.
struct GnomeProxy {
  std::string mode, http_host, http_port, https_host, https_port, socks_host, socks_port;
  bool operator==(const GnomeProxy&) const = default;
};
struct WinProxy {
  std::string enable, server, bypass;
  bool operator==(const WinProxy&) const = default;
};

struct ProxyBackup {
  std::string platform = "macos";
  std::vector<MacService> macos;  // enabled services in listed order
  // The "linux" and "windows" keys ("linux" itself is a predefined macro of GNU C++).
  std::optional<GnomeProxy> linux_settings;
  std::optional<WinProxy> windows_settings;
  bool operator==(const ProxyBackup&) const = default;
};

// "<data folder>/kernel/proxy-backup.json".
[[nodiscard]] std::filesystem::path proxy_backup_path(const std::filesystem::path& data_dir);

// The file's text: one compact JSON object ("platform", "macos" with each service's ten keys,
// "linux", "windows"), keys in that order, no line end.
[[nodiscard]] std::string render_proxy_backup(const ProxyBackup& backup);

// A backup read back. `complete` is set only for a text that follows every reading rule; the
// services are then the whole list. Otherwise `error` holds the reader's text (a syntax error
// names its line and column, a shape error its field) and `services` only the elements that were
// whole and well-formed (of a truncated or damaged file), in file order.
struct BackupReading {
  bool complete = false;
  ProxyBackup backup;  // complete only
  std::vector<MacService> services;
  std::string error;
};
[[nodiscard]] BackupReading read_proxy_backup(std::string_view text);

// The start of every save_proxy_backup failure.
inline constexpr std::string_view kBackupFailurePrefix = "无法记录系统代理。";

// Whether a failure of set_system_proxy or switch_off_system_proxies is its backup's: nothing was
// changed, and the message is the backup's own.
[[nodiscard]] inline bool is_backup_failure(std::string_view message) {
  return message.starts_with(kBackupFailurePrefix);
}

// Writes the backup unless something (a file, a folder, anything) is at the path already; creates
// the "kernel" folder as needed. Failure: "无法记录系统代理。" and the error's text.
[[nodiscard]] Status<std::string> save_proxy_backup(const std::filesystem::path& data_dir,
                                                    const ProxyBackup& backup);

// Points the web, secure-web and SOCKS proxies of every enabled service at 127.0.0.1:<port> and
// switches them on. The snapshot is saved (save_proxy_backup) before the first change; a failure
// to save it changes nothing. The first failing run ends it with that run's message; the services
// changed so far stay changed for restore_system_proxy to undo. Returns the snapshot.
// The snapshot is `earlier`, a full read an earlier step of the same start made, while no change
// of this program has begun since (proxy_reading_current); otherwise the services are read now.
[[nodiscard]] Result<ProxyBackup, std::string> set_system_proxy(
    const std::filesystem::path& data_dir, std::uint16_t port,
    const std::optional<ProxyReading>& earlier = std::nullopt);

// Switches the three proxies of every enabled service off (servers and ports untouched), with the
// snapshot (taken as for set_system_proxy) saved first in the same way. Returns the snapshot.
[[nodiscard]] Result<ProxyBackup, std::string> switch_off_system_proxies(
    const std::filesystem::path& data_dir,
    const std::optional<ProxyReading>& earlier = std::nullopt);

// Re-applies the settings the backup holds and deletes it once all took; nothing to do without a
// backup. Of a damaged backup, what it still records is restored, this program's own proxy is
// taken off everywhere else, the file is moved aside to ".damaged" and the reader's error is the
// answer. Otherwise a failure is the first failing run's message. Blocks while networksetup runs;
// any thread.
[[nodiscard]] Status<std::string> restore_system_proxy(const std::filesystem::path& data_dir);

}  // namespace vorla::desktop
