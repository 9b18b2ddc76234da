// The command bodies of the shell: preferences, the opener, the local profile, the connection
// log and the notice-state commands. Main thread, except check_app_update (a task).
#pragma once

#include <string>

#include "desktop/shell/command.hpp"

namespace vorla::desktop {

// The reply of load_prefs and logout, keys in their fixed order.
[[nodiscard]] nlohmann::ordered_json prefs_reply(std::string api_base, bool logged_in,
                                                 std::string email);

CommandReply cmd_load_prefs(CommandContext& ctx, const NoArgs& args);
CommandReply cmd_open_https(CommandContext& ctx, const UrlArgs& args);
CommandReply cmd_load_local_profile(CommandContext& ctx, const NoArgs& args);
CommandReply cmd_save_local_profile(CommandContext& ctx, const SaveLocalProfileArgs& args);
CommandReply cmd_load_connection_log(CommandContext& ctx, const NoArgs& args);
CommandReply cmd_clear_connection_log(CommandContext& ctx, const NoArgs& args);
CommandReply cmd_note_connection(CommandContext& ctx, const MessageArgs& args);
CommandReply cmd_snooze_notice(CommandContext& ctx, const IdDayArgs& args);
CommandReply cmd_dismiss_notice(CommandContext& ctx, const IdArgs& args);
CommandReply cmd_note_notice_replay(CommandContext& ctx, const IdDayArgs& args);
CommandReply cmd_check_app_update(CommandContext& ctx, const CheckAppUpdateArgs& args);

}  // namespace vorla::desktop
