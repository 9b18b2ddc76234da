// The sign-out command: it ends the connection before it clears the session. Main thread.
#pragma once

#include "desktop/shell/command.hpp"

namespace vorla::desktop {

CommandReply cmd_logout(CommandContext& ctx, const NoArgs& args);

}  // namespace vorla::desktop
