// Default bodies of the proxy-connection commands, which are not built yet. Each is a weak
// definition: the body written later in its own file (same name, same signature) replaces it at
// link time, and this line can then be deleted. Until then the call is answered through the
// usual path with the NotImplemented message ("该步骤尚未实现。").
#include "client/errors.hpp"
#include "desktop/commands.hpp"

namespace vorla::desktop {
namespace {

CommandReply not_implemented() {
  return fail(client_error_message(ClientError(ClientErrorKind::NotImplemented)).message);
}

}  // namespace

[[gnu::weak]] CommandReply cmd_load_nodes(CommandContext&, const NoArgs&) {
  return not_implemented();
}
[[gnu::weak]] CommandReply cmd_connect_kernel(CommandContext&, const ConnectKernelArgs&) {
  return not_implemented();
}
[[gnu::weak]] CommandReply cmd_disconnect_kernel(CommandContext&, const NoArgs&) {
  return not_implemented();
}
[[gnu::weak]] CommandReply cmd_kernel_status(CommandContext&, const NoArgs&) {
  return not_implemented();
}
[[gnu::weak]] CommandReply cmd_set_kernel_mode(CommandContext&, const ModeArgs&) {
  return not_implemented();
}
[[gnu::weak]] CommandReply cmd_test_proxy_delay(CommandContext&, const NameArgs&) {
  return not_implemented();
}
[[gnu::weak]] CommandReply cmd_probe_exits(CommandContext&, const ModeArgs&) {
  return not_implemented();
}

}  // namespace vorla::desktop
