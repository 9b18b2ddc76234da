// The helper's socket client and the bundle scripts, as uninstall_tun_helper uses them. Not built
// yet: each call fails with the NotImplemented message, so uninstall_tun_helper answers that
// instead of a fake success.
#include "desktop/proxy_hooks.hpp"

#include "client/errors.hpp"

namespace vorla::desktop {
namespace {

std::string not_implemented_text() {
  return client_error_message(ClientError(ClientErrorKind::NotImplemented)).message;
}

}  // namespace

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
