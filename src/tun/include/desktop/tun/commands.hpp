// The TUN helper's command body: its removal (main thread; waits for the administrator prompt).
#pragma once

#include "desktop/shell/command.hpp"

namespace vorla::desktop {

CommandReply cmd_uninstall_tun_helper(CommandContext& ctx, const NoArgs& args);

}  // namespace vorla::desktop
