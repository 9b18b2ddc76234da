/*
 * Brings a connection up in three stages: obtain the subscription text, hand it to start_kernel,
 * then store that text and download a newer copy through the running kernel. A failure in the
 * first stage travels as a ready KernelStatus in place of the text, and connect_kernel returns it
 * unchanged. Trouble in the last stage leaves the returned status as start_kernel gave it. The two
 * helpers share the session copy, the normalized base address and the credentials that
 * connect_kernel prepares once.
 */
#include "desktop/connection/connect_command.hpp"

#include <optional>
#include <string>
#include <variant>

#include "base/white_space.hpp"
#include "client/api_base.hpp"
#include "client/errors.hpp"
#include "desktop/account/account_commands.hpp"
#include "desktop/account/api_error.hpp"
#include "desktop/connection/commands.hpp"
#include "desktop/prefetch/api_proxy.hpp"
#include "desktop/prefetch/prefetch.hpp"
#include "desktop/prefetch/subscription_cache.hpp"
#include "desktop/process/process_waits.hpp"
#include "desktop/shell/connection_log.hpp"
#include "status_reply.hpp"

namespace vorla::desktop {
namespace {

constexpr std::string_view kNoSubscribeUrlText = "没有订阅地址。";

// The subscription this connect starts from, or the failed status that ends it.
Result<std::string, KernelStatus> find_subscription(AppState& state, Session& session,
                                                    const std::string& base,
                                                    const SessionAuth& credentials) {
  // Text found here ends the search with no proxy lookup or request, so the connect may start from
  // an older copy; refresh_through_kernel replaces it afterwards.
  if (std::optional<std::string> text = cached_or_prefetched_subscription(state)) return *text;
  const std::optional<std::string> proxy = pick_api_proxy();
  // The view borrows the characters of `proxy`, which therefore has to stay alive until the fetch
  // returns. It stays empty when no proxy was picked.
  std::optional<std::string_view> proxy_view;
  if (proxy) proxy_view = *proxy;
  SubscriptionFetch fetched = fetch_subscription(state, session, base, credentials, proxy_view);
  if (auto* content = std::get_if<SubscriptionContent>(&fetched)) return std::move(content->text);
  if (auto* summary = std::get_if<SummaryFailed>(&fetched)) {
    // A refused sign-in removes the session files and the held session before the answer.
    const ClientErrorMessage text = handle_api_error(summary->error, state);
    KernelStatus status = kernel_failed_status(state.data_dir, "节点配置读取失败。" + text.message);
    // The failed status is built from text alone, so the relogin flag has to be copied over
    // separately or the caller would not learn of it.
    status.relogin = text.relogin;
    return fail(std::move(status));
  }
  if (std::holds_alternative<NoSubscribeUrl>(fetched)) {
    return fail(kernel_failed_status(state.data_dir, kNoSubscribeUrlText));
  }
  // std::get throws on any other alternative, so a new kind of SubscriptionFetch result needs its
  // own branch above this line.
  const ClientError& error = std::get<DownloadFailed>(fetched).error;
  return fail(kernel_failed_status(state.data_dir,
                                   "订阅配置拉取失败。" + client_error_message(error).message));
}

// A fresh copy through the kernel just started, for the next connect; only logged when it fails.
void refresh_through_kernel(AppState& state, Session& session, const std::string& base,
                            const SessionAuth& credentials) {
  const std::string proxy = "http://127.0.0.1:" + std::to_string(kMixedPort);
  SubscriptionFetch fetched = fetch_subscription(state, session, base, credentials, proxy);
  std::string why;
  if (auto* content = std::get_if<SubscriptionContent>(&fetched)) {
    (void)write_subscription_cache(state.data_dir, content->text);
    return;
  }
  // Unlike find_subscription, this branch only words the error and does not call handle_api_error,
  // because the connection is already up.
  if (auto* summary = std::get_if<SummaryFailed>(&fetched)) {
    why = client_error_message(summary->error).message;
  } else if (std::holds_alternative<NoSubscribeUrl>(fetched)) {
    why = std::string(kNoSubscribeUrlText);
  } else {
    why = client_error_message(std::get<DownloadFailed>(fetched).error).message;
  }
  append_connection_log(state.data_dir, "error", std::string(kSubscriptionRefreshFailedText) + why);
}

}  // namespace

KernelStatus connect_kernel(AppState& state, std::string_view mode, std::string_view node_name) {
  return connect_kernel(state, mode, node_name, StartSite::current());
}

KernelStatus connect_kernel(AppState& state, std::string_view mode, std::string_view node_name,
                            const StartSite& site) {
  // Before anything else: a disconnect from here on cancels this connect.
  const std::uint64_t generation =
      state.kernel_state.update([](const KernelState& k) { return k.start_generation; });

  std::optional<Session> session = state.session.get();
  if (!session) return kernel_failed_status(state.data_dir, "尚未登录。");
  ClientResult<std::string> base = normalize_api_base(session->api_base);
  if (!base)
    return kernel_failed_status(state.data_dir, client_error_message(base.error()).message);
  const SessionAuth credentials{session->auth_data, session->token};

  Result<std::string, KernelStatus> subscription =
      find_subscription(state, *session, base.value(), credentials);
  if (!subscription) return std::move(subscription).error();

  // A blank name becomes no node at all: "  " gives nullopt, while " A 1 " gives "A 1".
  const std::string trimmed_node(trim_white_space(node_name));
  std::optional<std::string> node;
  if (!trimmed_node.empty()) node = trimmed_node;
  // The generation read at the top goes along with the live state so the two can be compared: if 7
  // was read and a disconnect raised it to 8, this start is outdated.
  KernelStatus status = start_kernel(state.data_dir, subscription.value(), trim_white_space(mode),
                                     node, generation, state.kernel_state, site);
  // The text that just started a kernel is cached before the refresh, so a failed download still
  // leaves a working copy for the next connect.
  if (status.ok && status.phase == KernelPhase::On) {
    (void)write_subscription_cache(state.data_dir, subscription.value());
    refresh_through_kernel(state, *session, base.value(), credentials);
  }
  return status;
}

CommandReply cmd_connect_kernel(CommandContext& ctx, const ConnectKernelArgs& args) {
  return kernel_detail::kernel_status_reply(connect_kernel(ctx.state, args.mode, args.node_name));
}

}  // namespace vorla::desktop
