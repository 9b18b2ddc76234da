// Installing and removing the root helper through the application bundle's scripts
// ("Contents/Resources/macos/tun-install.sh" and "tun-uninstall.sh"): finding a script safely,
// the install sequence ("--check-gui" as the user, then the administrator prompt of osascript),
// the removal of uninstall_tun_helper, and how the tools' output becomes the user's message.
//
// No state. Every run blocks the calling thread until the script (and the prompt) has ended;
// any thread. A script path that fails the checks is never run.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vorla::desktop {

// The one message for every failure to find or accept a bundle script.
inline constexpr std::string_view kMissingScriptText =
    "TUN 权限服务不在安装包里，未启用。网络未改动。";
inline constexpr std::string_view kInstallScriptName = "tun-install.sh";
inline constexpr std::string_view kUninstallScriptName = "tun-uninstall.sh";
inline constexpr std::string_view kHelperRemovedText = "已移除 TUN 权限服务。";
inline constexpr std::string_view kRemovePromptText = "移除 TUN 权限服务需要管理员授权。";

// The two modes differ only in their failure texts.
enum class AdminScriptMode { Install, Remove };

// Where the scripts and the prompt come from: the running executable (its bundle holds the
// scripts) and the osascript tool, by absolute path.
struct InstallSite {
  std::filesystem::path executable;  // empty when the program's own path is unknown
  std::filesystem::path osascript;

  // This program's executable and the active tool paths (ToolPaths).
  [[nodiscard]] static InstallSite current();
};

// The script `file_name` of the bundle that holds `executable`, or kMissingScriptText: the path
// must be absolute UTF-8 without "..", hold no character a shell would interpret, lie in no
// temporary or Application Support folder, sit in "<name>.app/Contents/Resources/macos/", and be
// a regular file itself (no symbolic link). The first form uses InstallSite::current().
[[nodiscard]] Result<std::filesystem::path, std::string> locate_bundle_script(
    std::string_view file_name);
[[nodiscard]] Result<std::filesystem::path, std::string> locate_bundle_script(
    const std::filesystem::path& executable, std::string_view file_name);

// Installs (or upgrades) the helper: "tun-install.sh --check-gui" through /bin/sh as the user,
// then the script as root behind the administrator prompt showing `prompt`. Success or the
// user's message. The first form uses InstallSite::current().
[[nodiscard]] Status<std::string> install_helper(std::string_view prompt);
[[nodiscard]] Status<std::string> install_helper(const InstallSite& site, std::string_view prompt);

// Runs "/bin/sh '<script>'" through osascript "with administrator privileges", the prompt
// showing `prompt`. Success or the mode's message. The first form uses the active osascript.
[[nodiscard]] Status<std::string> run_script_as_admin(const std::filesystem::path& script,
                                                      std::string_view prompt,
                                                      AdminScriptMode mode);
[[nodiscard]] Status<std::string> run_script_as_admin(const std::filesystem::path& osascript,
                                                      const std::filesystem::path& script,
                                                      std::string_view prompt,
                                                      AdminScriptMode mode);

// The AppleScript statement run_script_as_admin hands to osascript.
[[nodiscard]] std::string admin_script_source(const std::filesystem::path& script,
                                              std::string_view prompt);

// Whether osascript's combined output says the user cancelled the prompt.
[[nodiscard]] bool is_user_cancel(std::string_view output);

// The first non-empty line of the text, trimmed, cut to 180 characters, followed by one space;
// empty when there is none.
[[nodiscard]] std::string first_output_line(std::string_view text);

// The removal behind uninstall_tun_helper: "Uninstall" over the socket (8 s), and only when that
// does not answer "ok" true, the bundle's "tun-uninstall.sh" behind the administrator prompt.
// kHelperRemovedText or the user's message. The form without arguments uses helper_socket_path()
// and InstallSite::current(). Blocks for the exchange and, on the script road, until the prompt
// is answered.
[[nodiscard]] Result<std::string, std::string> uninstall_tun_helper();
[[nodiscard]] Result<std::string, std::string> uninstall_tun_helper(
    const std::filesystem::path& socket, const InstallSite& site);

}  // namespace vorla::desktop
