// The account road's command bodies (tasks, except set_api_base on the main thread).
#pragma once

#include "desktop/shell/command.hpp"

namespace vorla::desktop {

CommandReply cmd_login(CommandContext& ctx, const LoginArgs& args);
CommandReply cmd_register(CommandContext& ctx, const RegisterArgs& args);
CommandReply cmd_forget(CommandContext& ctx, const ForgetArgs& args);
CommandReply cmd_send_email_verify(CommandContext& ctx, const SendEmailVerifyArgs& args);
CommandReply cmd_refresh_home(CommandContext& ctx, const NoArgs& args);
CommandReply cmd_select_api_base(CommandContext& ctx, const NoArgs& args);
CommandReply cmd_set_api_base(CommandContext& ctx, const ApiBaseArgs& args);

}  // namespace vorla::desktop
