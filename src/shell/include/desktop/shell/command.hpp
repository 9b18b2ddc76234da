// What a command body receives and answers. Each module declares the bodies it defines in its own
// header; the command table (desktop/app/command_table.hpp) names them with their argument
// structs (desktop/shell/command_args.hpp), so a body with another signature does not link.
//
// Arguments are already read and checked when a body runs. Task bodies run on a worker of the
// async runtime (desktop/shell/tasks.hpp) and may block; an exception that escapes them ends the
// call with "task failed". Main-thread bodies hold up the window: keep them to small file work.
// Reach the session and the kernel only through ctx.state's Guarded values (copy, then work on
// the copy).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/result.hpp"
#include "desktop/shell/app_state.hpp"
#include "desktop/shell/command_args.hpp"
#include "host/app.hpp"

namespace vorla::desktop {

// The reply value, or the error text that rejects the page's call.
using CommandReply = Result<nlohmann::ordered_json, std::string>;

// The null answer of commands that only act.
inline CommandReply null_reply() { return nlohmann::ordered_json(); }

// Both references outlive the call.
struct CommandContext {
  AppState& state;       // registered by setup_app
  host::AppHandle& app;  // opener (open_url), managed state, windows (main thread only)
};

}  // namespace vorla::desktop
