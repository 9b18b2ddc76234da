/*
 * Switches the proxy mode of a running kernel without restarting it. The controller's address, its
 * secret and the current mode are copied from the kernel record in one short hold of the lock; the
 * file, network and system proxy work then runs without it. The order matters: the saved
 * configuration is rewritten first, the kernel is patched next, the system proxy follows, and the
 * record changes last. The configuration is put back only while the kernel has not accepted the
 * mode; a later failure returns early and leaves the record unchanged.
 */
#include "desktop/connection/mode_switch.hpp"

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "base/white_space.hpp"
#include "client/kernel_config.hpp"
#include "client/yaml.hpp"
#include "desktop/connection/commands.hpp"
#include "desktop/kernel/controller_client.hpp"
#include "desktop/kernel/controller_send.hpp"
#include "desktop/kernel/kernel_state.hpp"
#include "desktop/occupy/routes.hpp"
#include "desktop/occupy/system_proxy.hpp"
#include "desktop/process/kernel_paths.hpp"
#include "desktop/process/process_waits.hpp"
#include "desktop/shell/connection_log.hpp"

namespace vorla::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kModeSwitchLimit{3};

// Own copies, so they stay valid while the request runs even if a disconnect drops the record
// meanwhile.
struct RecordCopy {
  std::string controller;
  std::string secret;
  ConnectionMode mode;
};

std::optional<std::string> read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  // Only the input stream is tested: inserting an empty buffer sets the fail bit of the output
  // stream, so an empty file still returns an empty text, not none.
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

// "config.yaml" with its TUN block switched off; any failure leaves the file as it was.
void write_config_without_tun(const fs::path& data_dir, const std::string& saved) {
  Result<yaml::Node, yaml::ParseError> parsed = yaml::parse(saved);
  // A list or a scalar at the root has no block to switch off, so nothing is written.
  if (!parsed || !parsed->is_mapping()) return;
  kernel_config::disable_tun_block(parsed.value());
  Result<std::string, std::string> text = yaml::emit(parsed.value());
  if (!text) return;
  (void)kernel_config::write_config_file(data_dir, text.value());
}

}  // namespace

nlohmann::ordered_json mode_switch_body(ConnectionMode requested_mode,
                                        std::string_view kernel_mode) {
  nlohmann::ordered_json body;
  body["mode"] = std::string(kernel_mode);
  // Leaving TUN needs the explicit switch-off beside the mode: rule mode sends "tun": {"enable":
  // false} after "mode", while a TUN request sends "mode" alone.
  if (requested_mode != ConnectionMode::Tun) body["tun"] = {{"enable", false}};
  return body;
}

// connected_message in the start procedure uses these labels too, so a changed text shows in both
// places.
std::string_view mode_label(ConnectionMode mode) {
  switch (mode) {
    case ConnectionMode::Tun:
      return "TUN";
    case ConnectionMode::Global:
      return "全局";
    case ConnectionMode::Rule:
      return "规则";
  }
  return "规则";
}

Status<std::string> set_kernel_mode(Guarded<KernelState>& kernel_state, const fs::path& data_dir,
                                    std::string_view mode) {
  // The check's own texts for "direct" and a text that names nothing; it takes exactly the
  // names parse_connection_mode does.
  Result<std::string, std::string> kernel_mode =
      kernel_config::check_proxy_mode(trim_white_space(mode));
  if (!kernel_mode) return fail(std::move(kernel_mode).error());
  const ConnectionMode requested = parse_connection_mode(mode).value_or(ConnectionMode::Rule);

  const std::optional<RecordCopy> record =
      kernel_state.update([](const KernelState& k) -> std::optional<RecordCopy> {
        if (!k.running_kernel) return std::nullopt;
        const RunningKernel& r = *k.running_kernel;
        return RecordCopy{r.controller, r.secret, r.mode};
      });
  if (!record) return fail(std::string(kNotConnectedText));
  // A switch into TUN is refused because TUN is an argument of the kernel's launch; TUN to TUN
  // passes, and so does TUN to rule or global.
  if (requested == ConnectionMode::Tun && record->mode != ConnectionMode::Tun) {
    return fail(std::string(kTunNeedsReconnectText));
  }

  const nlohmann::ordered_json body = mode_switch_body(requested, kernel_mode.value());
  // Read before anything is overwritten, because put_back needs the earlier text. When the file
  // cannot be read, the switch goes on without rewriting or restoring it.
  const std::optional<std::string> saved = read_text_file(kernel_paths(data_dir).config);
  const bool leaves_tun = requested != ConnectionMode::Tun;
  if (leaves_tun && saved) write_config_without_tun(data_dir, *saved);
  // Every failure before the kernel took the mode puts the earlier configuration back.
  const auto put_back = [&] {
    if (leaves_tun && saved) (void)kernel_config::write_config_file(data_dir, *saved);
  };

  Result<ControllerClient, std::string> client = controller_client(kModeSwitchLimit);
  if (!client) {
    put_back();
    return fail(std::move(client).error());
  }
  Result<std::uint16_t, std::string> status = controller_send(
      client.value(), "PATCH", record->controller, record->secret, "/configs", body.dump());
  if (!status) {
    put_back();
    return fail("代理模式没有下发。" + status.error());
  }
  // Every 2xx status counts as accepted; a 400, for example, restores the file and is shown as
  // "HTTP 400".
  if (status.value() < 200 || status.value() > 299) {
    put_back();
    return fail("代理模式没有下发（HTTP " + std::to_string(status.value()) + "）。");
  }

  // True for every request other than TUN, so a switch from rule to global also sets the system
  // proxy again. It comes after the PATCH, so a refused mode leaves the proxy untouched.
  if (leaves_tun) {
    Result<ProxyBackup, std::string> previous = set_system_proxy(data_dir, kMixedPort);
    if (!previous) {
      // A backup failure is returned with its own text; other errors are put into a sentence that
      // names the port.
      if (is_backup_failure(previous.error())) return fail(previous.error());
      return fail("系统代理没有挂到 127.0.0.1:" + std::to_string(kMixedPort) + "。" +
                  previous.error() + "TUN 路由未改。");
    }
    if (auto saved_backup = save_proxy_backup(data_dir, previous.value()); !saved_backup) {
      return fail(std::move(saved_backup).error());
    }
  }

  // Taken before the lock is held, which keeps the update below down to two assignments. The
  // snapshot is const and shared, so a reader that copied the pointer can use it without the lock.
  auto routes = std::make_shared<const RouteSnapshot>(snapshot_tun_routes(requested));
  // Mode and routes change in one hold, so no reader of the record sees the new mode with the old
  // routes.
  kernel_state.update([&](KernelState& k) {
    if (!k.running_kernel) return;  // a disconnect came first; the switch still counts as done
    k.running_kernel->mode = requested;
    k.running_kernel->routes = routes;
  });
  append_connection_log(data_dir, "info",
                        "已切换代理模式：" + std::string(mode_label(requested)) + "。");
  return {};
}

CommandReply cmd_set_kernel_mode(CommandContext& ctx, const ModeArgs& args) {
  Status<std::string> done = set_kernel_mode(ctx.state.kernel_state, ctx.state.data_dir, args.mode);
  if (!done) return fail(std::move(done).error());
  return null_reply();
}

}  // namespace vorla::desktop
