// The production command table: exactly the front end's 44 commands, and the invoke handler over
// it. Constant data; any thread may read it.
#pragma once

#include <span>

#include "desktop/shell/dispatch.hpp"

namespace vorla::desktop {

[[nodiscard]] std::span<const CommandEntry> command_table();

// The invoke handler the program gives the framework.
bool dispatch_command(host::InvokeCall& call);

}  // namespace vorla::desktop
