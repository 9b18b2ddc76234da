// The home reply, the summary failover, the refresh and the session set-up (see
// desktop/account_commands.hpp).
#include <utility>

#include "base/ascii.hpp"
#include "base/white_space.hpp"
#include "client/api_base.hpp"
#include "client/errors.hpp"
#include "client/security.hpp"
#include "desktop/account/account_commands.hpp"
#include "desktop/account/api_race.hpp"
#include "desktop/prefetch/subscription_cache.hpp"
#include "desktop/shell/local_files.hpp"

namespace vorla::desktop {
namespace {

constexpr std::string_view kUnknown = "Unknown";

// What a guarded write found: done, failed with the writer's text, or a held session that is no
// longer the one the work started from (signed out, or signed in as someone else).
enum class GuardedWrite { Done, Failed, Gone };

bool is_same_session(const std::optional<Session>& held, const std::string& auth_data) {
  return held && held->auth_data == auth_data;
}

// Stores `session` while the held session still has `started_auth`: the file, then the value,
// under the session lock so that a sign-out cannot slip between the check and the write.
GuardedWrite save_if_current(AppState& state, const Session& session,
                             const std::string& started_auth, std::string* error) {
  return state.session.update([&](std::optional<Session>& held) {
    if (!is_same_session(held, started_auth)) return GuardedWrite::Gone;
    if (Status<std::string> w = save_session_file(state.data_dir, session); !w) {
      *error = "无法保存本地会话：" + w.error();
      return GuardedWrite::Failed;
    }
    held = session;
    return GuardedWrite::Done;
  });
}

// The relogin clearing of a refresh: only while the held session is still the refreshed one.
void clear_if_current(AppState& state, const std::string& started_auth) {
  state.session.update([&](std::optional<Session>& held) {
    if (!is_same_session(held, started_auth)) return;
    (void)clear_session_files(state.data_dir);  // ignored: the session goes from memory regardless
    held.reset();
  });
}

// The relogin clearing of a sign-in.
void clear_held_session(AppState& state) {
  (void)clear_session_files(state.data_dir);
  state.session.exchange(std::nullopt);
}

// Whether `next` signs in another account than the held session's: its e-mail, as typed, in
// any ASCII case. With none held the cache's account is not known.
bool other_account(const std::optional<Session>& held, const Session& next) {
  return !held || !equals_ascii_nocase(trim_white_space(held->email), trim_white_space(next.email));
}

// Under the slot's lock, which a prefetch holds across its generation check and its cache
// write: no earlier prefetch can write the previous account's subscription after the removal.
void raise_generation_and_prefetch(AppState& state, bool drop_cache,
                                   void (*start_prefetch)(AppState&)) {
  state.prefetch->update([&](PrefetchSlot& slot) {
    ++slot.generation;
    if (drop_cache) remove_subscription_cache(state.data_dir);
  });
  if (start_prefetch) start_prefetch(state);
}

}  // namespace

HomeReply failed_home_reply(std::string api_base, std::string message, bool relogin,
                            std::string email) {
  HomeReply r;
  r.ok = false;
  r.relogin = relogin;
  r.message = std::move(message);
  r.email = std::move(email);
  r.api_base = std::move(api_base);
  return r;
}

HomeReply home_reply_from_session(const Session& session, std::string message) {
  HomeReply r = kept_sign_in_reply(session, std::move(message));
  r.ok = true;
  return r;
}

HomeReply kept_sign_in_reply(const Session& session, std::string message) {
  HomeReply r;
  r.ok = false;
  r.relogin = false;
  r.message = std::move(message);
  r.email = session.email;
  r.plan = session.plan;
  r.traffic = session.traffic;
  r.expires = session.expires;
  r.reset_day = session.reset_day;
  r.api_base = session.api_base;
  return r;
}

nlohmann::ordered_json serialize_home_reply(const HomeReply& reply) {
  nlohmann::ordered_json j;
  j["ok"] = reply.ok;
  j["relogin"] = reply.relogin;
  j["message"] = reply.message;
  j["email"] = reply.email;
  j["plan"] = reply.plan;
  j["traffic"] = reply.traffic;
  j["expires"] = reply.expires;
  j["resetDay"] = reply.reset_day;
  j["apiBase"] = reply.api_base;
  j["kernel"] = reply.kernel;
  return j;
}

ClientResult<SubscribeInfo> get_subscribe_with_failover(
    AppState& state, Session& session, std::string_view base, const SessionAuth& credentials,
    std::optional<std::string_view> proxy, const std::vector<std::string>& builtin_origins) {
  ClientResult<SubscribeInfo> first =
      get_subscribe(base, security_config_from_env(base), credentials, proxy);
  if (first || first.error().kind() != ClientErrorKind::Transport) return first;
  ClientResult<std::string> origin = api_origin(base);
  if (!origin) return first;
  bool builtin = false;
  for (const std::string& o : builtin_origins) builtin = builtin || o == *origin;
  if (!builtin) return first;
  ApiBaseCandidates candidates = api_base_candidates(builtin_origins, *origin);
  for (std::string candidate; candidates.next(candidate);) {
    ClientResult<SubscribeInfo> next =
        get_subscribe(candidate, security_config_from_env(candidate), credentials, proxy);
    if (!next) {
      if (next.error().kind() == ClientErrorKind::Transport) continue;
      return next;
    }
    session.api_base = candidate;
    (void)save_api_base(state.data_dir, candidate);  // a failed write cannot fail the summary
    state.session.update([&](std::optional<Session>& held) {
      if (!is_same_session(held, session.auth_data)) return;
      (void)save_session_file(state.data_dir, session);
      held->api_base = candidate;
    });
    return next;
  }
  return first;
}

ClientResult<SubscribeInfo> get_subscribe_with_failover(AppState& state, Session& session,
                                                        std::string_view base,
                                                        const SessionAuth& credentials,
                                                        std::optional<std::string_view> proxy) {
  return get_subscribe_with_failover(state, session, base, credentials, proxy,
                                     api_addresses().builtin_origins);
}

SubscriptionFetch fetch_subscription(AppState& state, Session& session, std::string_view base,
                                     const SessionAuth& credentials,
                                     std::optional<std::string_view> proxy) {
  ClientResult<SubscribeInfo> info =
      get_subscribe_with_failover(state, session, base, credentials, proxy);
  if (!info) return SummaryFailed{std::move(info).error()};
  if (trim_white_space(info->subscribe_url).empty()) return NoSubscribeUrl{};
  ClientResult<std::string> content = fetch_subscription_content(info->subscribe_url, proxy);
  if (!content) return DownloadFailed{std::move(content).error()};
  return SubscriptionContent{std::move(content).value()};
}

Result<std::string, HomeReply> refresh_session(AppState& state, std::string_view base,
                                               const SessionAuth& credentials, Session& session) {
  ClientResult<SubscribeInfo> info =
      get_subscribe_with_failover(state, session, base, credentials, std::nullopt);
  if (!info) {
    ClientErrorMessage text = client_error_message(info.error());
    return fail(failed_home_reply(session.api_base, "刷新失败。" + text.message, text.relogin,
                                  text.relogin ? std::string() : session.email));
  }
  if (info->email != kUnknown) session.email = info->email;
  session.plan = info->plan;
  session.traffic = info->traffic;
  session.expires = info->expires;
  session.reset_day = info->reset_day;
  if (info->token) {
    // A token the service hands out that cannot stand beside auth_data is ignored.
    if (normalize_bearer(SessionAuth{session.auth_data, *info->token}))
      session.token = *info->token;
  }
  return std::string(kRefreshedNote);
}

Status<std::string> save_session(AppState& state, const Session& session) {
  return state.session.update([&](std::optional<Session>& held) -> Status<std::string> {
    if (Status<std::string> w = save_session_file(state.data_dir, session); !w) {
      return fail("无法保存本地会话：" + w.error());
    }
    held = session;
    return {};
  });
}

HomeReply set_up_session(AppState& state, const LoginAnswer& answer, const std::string& base,
                         const std::string& email, const std::string& message,
                         void (*start_prefetch)(AppState&)) {
  Session session;
  session.api_base = base;
  session.auth_data = answer.auth_data;
  session.token = answer.token;
  session.email = email;
  session.plan = session.traffic = session.expires = session.reset_day = std::string(kUnknown);
  session.is_admin = answer.is_admin;
  Result<std::string, HomeReply> refreshed =
      refresh_session(state, base, SessionAuth{answer.auth_data, answer.token}, session);
  if (!refreshed && refreshed.error().relogin) {
    clear_held_session(state);
    return refreshed.error();
  }
  const bool drop_cache = other_account(state.session.get(), session);
  if (Status<std::string> saved = save_session(state, session); !saved) {
    return failed_home_reply(session.api_base, saved.error(), false, session.email);
  }
  raise_generation_and_prefetch(state, drop_cache, start_prefetch);
  if (!refreshed) return kept_sign_in_reply(session, refreshed.error().message);
  return home_reply_from_session(session, message + *refreshed);
}

HomeReply refresh_home(AppState& state) {
  std::optional<Session> held = state.session.get();
  if (!held) return failed_home_reply(load_api_base(state.data_dir), "尚未登录。", true, "");
  Session copy = std::move(*held);
  const std::string started_auth = copy.auth_data;
  ClientResult<std::string> base = normalize_api_base(copy.api_base);
  if (!base) {
    return failed_home_reply(copy.api_base, client_error_message(base.error()).message, false,
                             copy.email);
  }
  const Session before = copy;
  Result<std::string, HomeReply> refreshed =
      refresh_session(state, *base, SessionAuth{copy.auth_data, copy.token}, copy);
  if (!refreshed) {
    if (refreshed.error().relogin) {
      clear_if_current(state, started_auth);
      return refreshed.error();
    }
    return kept_sign_in_reply(before, refreshed.error().message);
  }
  std::string error;
  switch (save_if_current(state, copy, started_auth, &error)) {
    case GuardedWrite::Done:
      return home_reply_from_session(copy, *refreshed);
    case GuardedWrite::Failed:
      return failed_home_reply(copy.api_base, error, false, copy.email);
    case GuardedWrite::Gone:
      break;
  }
  // Signed out (or signed in again) while the summary was on its way: its result is dropped and
  // the reply describes what is held now.
  if (std::optional<Session> now = state.session.get()) {
    return kept_sign_in_reply(*now, "刷新失败。登录状态已改变，请重试。");
  }
  return failed_home_reply(load_api_base(state.data_dir), "尚未登录。", true, "");
}

}  // namespace vorla::desktop
