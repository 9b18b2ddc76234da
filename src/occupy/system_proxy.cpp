// Pointing every enabled service at the kernel, and switching the proxies off, each after the
// snapshot of the settings before it is safely on disk.
#include "desktop/occupy/system_proxy.hpp"

namespace vorla::desktop {
namespace {

// The snapshot, saved before anything changes; a failure of either leaves the Mac untouched. An
// earlier read that this program's changes have not overtaken is the snapshot as it stands.
Result<ProxyBackup, std::string> snapshot_and_save(const std::filesystem::path& data_dir,
                                                   const std::optional<ProxyReading>& earlier) {
  ProxyBackup backup;
  if (earlier && proxy_reading_current(*earlier)) {
    backup.macos = earlier->services;
  } else {
    auto services = read_service_proxies();
    if (!services) return fail(services.error());
    backup.macos = std::move(services).value();
  }
  if (auto saved = save_proxy_backup(data_dir, backup); !saved) return fail(saved.error());
  return backup;
}

}  // namespace

Result<ProxyBackup, std::string> set_system_proxy(const std::filesystem::path& data_dir,
                                                  std::uint16_t port,
                                                  const std::optional<ProxyReading>& earlier) {
  auto backup = snapshot_and_save(data_dir, earlier);
  if (!backup) return backup;
  const std::string port_text = std::to_string(port);
  for (const auto& service : backup->macos) {
    const std::vector<std::string> runs[] = {
        {"-setwebproxy", service.name, "127.0.0.1", port_text},
        {"-setsecurewebproxy", service.name, "127.0.0.1", port_text},
        {"-setsocksfirewallproxy", service.name, "127.0.0.1", port_text},
        {"-setwebproxystate", service.name, "on"},
        {"-setsecurewebproxystate", service.name, "on"},
        {"-setsocksfirewallproxystate", service.name, "on"}};
    for (const auto& args : runs) {
      // What was changed so far stays; the saved backup is how it is undone.
      if (auto ran = networksetup_run(args); !ran) return fail(ran.error());
    }
  }
  return backup;
}

Result<ProxyBackup, std::string> switch_off_system_proxies(
    const std::filesystem::path& data_dir, const std::optional<ProxyReading>& earlier) {
  auto backup = snapshot_and_save(data_dir, earlier);
  if (!backup) return backup;
  for (const auto& service : backup->macos) {
    for (const char* verb :
         {"-setwebproxystate", "-setsecurewebproxystate", "-setsocksfirewallproxystate"}) {
      if (auto ran = networksetup_run({verb, service.name, "off"}); !ran) return fail(ran.error());
    }
  }
  return backup;
}

}  // namespace vorla::desktop
