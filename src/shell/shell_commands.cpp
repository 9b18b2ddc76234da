// The command bodies that stand inside the shell: preferences and sign-out, the opener, the local
// profile, the connection log, the notice-state commands and the helper's removal.
#include "client/errors.hpp"
#include "client/notice_state.hpp"
#include "client/text.hpp"
#include "desktop/commands.hpp"
#include "desktop/connection_log.hpp"
#include "desktop/kernel/kernel_state.hpp"
#include "desktop/local_files.hpp"
#include "desktop/profile.hpp"
#include "desktop/proxy_hooks.hpp"
#include "desktop/shell.hpp"

namespace vorla::desktop {
namespace {

// The PrefsReply of load_prefs and logout, keys in their fixed order.
nlohmann::ordered_json respond_prefs(std::string api_base, bool logged_in, std::string email) {
  nlohmann::ordered_json reply;
  reply["apiBase"] = std::move(api_base);
  reply["loggedIn"] = logged_in;
  reply["email"] = std::move(email);
  return reply;
}

CommandReply null_or_error(Status<std::string> status) {
  if (!status) return fail(std::move(status).error());
  return null_reply();
}

}  // namespace

CommandReply cmd_logout(CommandContext& ctx, const NoArgs&) {
  AppState& state = ctx.state;
  // A prefetch still running for this session must drop its result.
  state.prefetch->update([](PrefetchSlot& slot) { ++slot.generation; });
  (void)shell_hooks(ctx.app).disconnect_cleanup(state.kernel_state, state.data_dir);
  // Under the session lock, so a refresh that saves "session.json" can't land between the
  // deletion and the sign-out.
  auto cleared = state.session.update([&](std::optional<Session>& session) {
    auto result = clear_session_files(state.data_dir);
    if (result) session.reset();
    return result;
  });
  if (!cleared) return fail(std::move(cleared).error());  // still signed in, as the files say
  return respond_prefs(load_api_base(state.data_dir), false, "");
}

CommandReply cmd_load_prefs(CommandContext& ctx, const NoArgs&) {
  if (auto session = ctx.state.session.get()) {
    return respond_prefs(session->api_base, true, session->email);
  }
  return respond_prefs(load_api_base(ctx.state.data_dir), false, "");
}

CommandReply cmd_open_https(CommandContext& ctx, const UrlArgs& args) {
  const std::string url(trim_white_space(args.url));
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    return fail(std::string("链接不是 http(s)，未打开。"));
  }
  if (auto opened = ctx.app.open_url(url); !opened) {
    return fail("无法用系统浏览器打开。" + opened.error());
  }
  return null_reply();
}

CommandReply cmd_load_local_profile(CommandContext& ctx, const NoArgs&) {
  return load_local_profile(ctx.state.data_dir);
}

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

CommandReply cmd_uninstall_tun_helper(CommandContext&, const NoArgs&) {
  auto removed = uninstall_tun_helper();
  if (!removed) return fail(std::move(removed).error());
  return nlohmann::ordered_json(std::move(removed).value());
}

}  // namespace vorla::desktop
