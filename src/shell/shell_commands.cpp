// The command bodies that stand inside the shell: preferences, the opener, the local profile, the
// connection log and the notice-state commands.
#include "base/ascii.hpp"
#include "base/white_space.hpp"
#include "client/errors.hpp"
#include "client/notice_state.hpp"
#include "desktop/shell/commands.hpp"
#include "desktop/shell/connection_log.hpp"
#include "desktop/shell/local_files.hpp"
#include "desktop/shell/profile.hpp"

namespace vorla::desktop {
namespace {

// Adapts functions that yield only success or an error text, such as the notice calls below, to a
// command reply: the error text passes through, and success becomes the null reply.
CommandReply null_or_error(Status<std::string> status) {
  if (!status) return fail(std::move(status).error());
  return null_reply();
}

}  // namespace

nlohmann::ordered_json prefs_reply(std::string api_base, bool logged_in, std::string email) {
  nlohmann::ordered_json reply;
  reply["apiBase"] = std::move(api_base);
  reply["loggedIn"] = logged_in;
  reply["email"] = std::move(email);
  return reply;
}

// A live session wins over the preferences file: its own API base and email are answered, and the
// file is not read. Without one, the stored base or its default goes out with an empty email.
CommandReply cmd_load_prefs(CommandContext& ctx, const NoArgs&) {
  if (auto session = ctx.state.session.get()) {
    return prefs_reply(session->api_base, true, session->email);
  }
  return prefs_reply(load_api_base(ctx.state.data_dir), false, "");
}

CommandReply cmd_open_https(CommandContext& ctx, const UrlArgs& args) {
  const std::string url(trim_white_space(args.url));
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    return fail(std::string("链接不是 http(s)，未打开。"));
  }
  if (auto opened = ctx.app.open_url(url); !opened) {
    // The page gets one text: the fixed sentence followed by the opener's own error.
    return fail("无法用系统浏览器打开。" + opened.error());
  }
  return null_reply();
}

// This has no failure path of its own: an unreadable profile arrives as three empty texts, not as
// an error.
CommandReply cmd_load_local_profile(CommandContext& ctx, const NoArgs&) {
  return load_local_profile(ctx.state.data_dir);
}

// Needs no null_or_error, because save_local_profile already answers null on success or an error
// text for the page.
CommandReply cmd_save_local_profile(CommandContext& ctx, const SaveLocalProfileArgs& args) {
  return save_local_profile(ctx.state.data_dir, args.email, args.nickname, args.avatar_data_url);
}

CommandReply cmd_load_connection_log(CommandContext& ctx, const NoArgs&) {
  return load_connection_log(ctx.state.data_dir);
}

CommandReply cmd_clear_connection_log(CommandContext& ctx, const NoArgs&) {
  return clear_connection_log(ctx.state.data_dir);
}

CommandReply cmd_note_connection(CommandContext& ctx, const MessageArgs& args) {
  return note_connection(ctx.state.data_dir, args.message);
}

CommandReply cmd_snooze_notice(CommandContext& ctx, const IdDayArgs& args) {
  return null_or_error(notice::snooze_notice(ctx.state.data_dir, args.id, args.day));
}

CommandReply cmd_dismiss_notice(CommandContext& ctx, const IdArgs& args) {
  return null_or_error(notice::dismiss_notice(ctx.state.data_dir, args.id));
}

CommandReply cmd_note_notice_replay(CommandContext& ctx, const IdDayArgs& args) {
  return null_or_error(notice::note_notice_replay(ctx.state.data_dir, args.id, args.day));
}

}  // namespace vorla::desktop
