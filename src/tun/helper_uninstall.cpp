// The removal behind uninstall_tun_helper: the helper's own "Uninstall" first, the bundle's
// uninstall script behind the administrator prompt only when that fails.
#include "desktop/tun/commands.hpp"
#include "desktop/tun/helper_client.hpp"
#include "desktop/tun/helper_install.hpp"

namespace vorla::desktop {

Result<std::string, std::string> uninstall_tun_helper() {
  return uninstall_tun_helper(helper_socket_path(), InstallSite::current());
}

Result<std::string, std::string> uninstall_tun_helper(const std::filesystem::path& socket,
                                                      const InstallSite& site) {
  // No "Hello" first: a stale or refusing helper ends on the script road all the same.
  auto answer = helper_request(socket, uninstall_request(), kUninstallReceiveSecs);
  if (answer && reply_ok(answer.value())) return std::string(kHelperRemovedText);

  auto script = locate_bundle_script(site.executable, kUninstallScriptName);
  if (!script) return fail(std::move(script).error());
  auto ran =
      run_script_as_admin(site.osascript, *script, kRemovePromptText, AdminScriptMode::Remove);
  if (!ran) return fail(std::move(ran).error());
  return std::string(kHelperRemovedText);
}

CommandReply cmd_uninstall_tun_helper(CommandContext&, const NoArgs&) {
  auto removed = uninstall_tun_helper();
  if (!removed) return fail(std::move(removed).error());
  return nlohmann::ordered_json(std::move(removed).value());
}

}  // namespace vorla::desktop
