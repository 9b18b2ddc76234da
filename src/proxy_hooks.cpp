// Placeholders for the proxy connection's side of start-up, sign-out, exit and the helper client.
// The proxy connection is not built yet: the recovery and clean-up calls do nothing (there is no
// kernel and no system-proxy change this program could have made), and the helper client fails
// with the NotImplemented message, so uninstall_tun_helper answers that instead of a fake success.
// The proxy-connection work replaces this file.
#include "desktop/proxy_hooks.hpp"

#include "client/errors.hpp"

namespace vorla::desktop {
namespace {

std::string not_implemented_text() {
  return client_error_message(ClientError(ClientErrorKind::NotImplemented)).message;
}

}  // namespace

Status<std::string> restore_system_proxy(const std::filesystem::path&) { return {}; }

void stop_helper_kernel(const std::filesystem::path&) {}

void start_prefetch(AppState&) {}

void disconnect_cleanup(Guarded<KernelState>&, const std::filesystem::path&) {}

Result<nlohmann::json, std::string> helper_request(const nlohmann::json&, int) {
  return fail(not_implemented_text());
}

nlohmann::json uninstall_request() { return {{"v", 1}, {"cmd", "Uninstall"}}; }

Result<std::filesystem::path, std::string> locate_bundled_script(std::string_view) {
  return fail(not_implemented_text());
}

Status<std::string> run_script_as_admin(const std::filesystem::path&, std::string_view, bool) {
  return fail(not_implemented_text());
}

}  // namespace vorla::desktop
