// The proxy connection's command bodies (tasks).
#pragma once

#include "desktop/shell/command.hpp"

namespace vorla::desktop {

CommandReply cmd_load_nodes(CommandContext& ctx, const NoArgs& args);
CommandReply cmd_connect_kernel(CommandContext& ctx, const ConnectKernelArgs& args);
// Hands the take-down to the blocking pool and waits for its status.
CommandReply cmd_disconnect_kernel(CommandContext& ctx, const NoArgs& args);
CommandReply cmd_kernel_status(CommandContext& ctx, const NoArgs& args);
CommandReply cmd_set_kernel_mode(CommandContext& ctx, const ModeArgs& args);
CommandReply cmd_test_proxy_delay(CommandContext& ctx, const NameArgs& args);
// Mode text that parses to no mode limits this to the direct lookup, leaving the proxy field
// empty.
CommandReply cmd_probe_exits(CommandContext& ctx, const ModeArgs& args);

}  // namespace vorla::desktop
