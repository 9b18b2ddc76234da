// The helper's file layout, its persisted state "tunhelper-state.json", install mode's checks,
// the launchd job file and the Info.plist / codesign text readers. Stateless functions on
// values; the daemon calls them on its one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vorla::tunhelper::install {

inline constexpr const char* kJobLabel = "net.vorlane.client.tunhelper";
inline constexpr const char* kProductionRoot = "/Library/Application Support/net.vorlane.client";
inline constexpr const char* kProductionSocket = "/var/run/net.vorlane.client.tun.sock";
inline constexpr const char* kProductionPlist =
    "/Library/LaunchDaemons/net.vorlane.client.tunhelper.plist";
// Files read before the caller is identified are at most this long.
inline constexpr std::size_t kMaxInfoPlistBytes = 1 << 20;

struct Layout {
  std::string helper_dir;
  std::string helper_bin;
  std::string state_file;
  std::string work_dir;
  std::string mihomo;
  std::string config;
  std::string log;
  std::string socket;
  std::string plist;

  [[nodiscard]] static Layout from_roots(const std::string& root, const std::string& socket,
                                         const std::string& plist);
  // The fixed system paths; never taken from the environment.
  [[nodiscard]] static Layout production();
};

struct HelperState {
  std::uint32_t authorized_uid = 0;
  std::uint32_t authorized_gid = 0;
  std::string helper_version;
  std::uint32_t protocol = 0;
  std::string gui_path;
  std::string gui_cdhash;
  std::optional<std::uint32_t> mihomo_pid;
  std::optional<std::uint32_t> last_mihomo_pid;
  std::optional<std::uint32_t> gui_pid;
  std::string workdir;
  std::string device;

  bool operator==(const HelperState&) const = default;
};

enum class StateError { Io };

[[nodiscard]] Result<HelperState, StateError> parse_state(std::string_view text);
[[nodiscard]] std::string render_state(const HelperState& state);
[[nodiscard]] Result<HelperState, StateError> load_state(const std::string& path);
// Written through a temporary file and a rename, so a crash never leaves a torn state file.
[[nodiscard]] Status<StateError> store_state(const std::string& path, const HelperState& state);

enum class InstallError { Uid, Gui, Bundle, Cdhash, Io };
[[nodiscard]] const char* to_text(InstallError error);

[[nodiscard]] Result<HelperState, InstallError> perform_install(
    const Layout& layout, const std::string& gui_path, std::string_view info_plist,
    const std::optional<std::string>& bundle_id, const std::string& cdhash,
    std::uint32_t console_uid, std::uint32_t console_gid);

[[nodiscard]] std::string render_plist(const std::string& helper_bin);
[[nodiscard]] std::optional<std::string> plist_string(std::string_view plist, std::string_view key);
[[nodiscard]] std::optional<std::string> parse_cdhash(std::string_view codesign_output);
[[nodiscard]] std::optional<std::string> resolve_gui_executable_name(std::string_view info_plist);
[[nodiscard]] bool gui_path_matches_executable(const std::string& path,
                                               std::string_view info_plist);
[[nodiscard]] bool dest_dir_is_helper_owned(std::string_view folder);

// "Info.plist" two folders above the executable; none when the path has no such ancestor.
[[nodiscard]] std::optional<std::string> info_plist_path(std::string_view exe_path);
// Reads a caller-controlled Info.plist: regular files only, no link followed at the last
// component, no waiting on a pipe, at most kMaxInfoPlistBytes, UTF-8. Failure: the error's text.
[[nodiscard]] Result<std::string, std::string> read_info_plist(const std::string& path);

}  // namespace vorla::tunhelper::install
