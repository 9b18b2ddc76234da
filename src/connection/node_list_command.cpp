/*
 * Fetches the signed-in user's subscription and turns it into the node list reply. The steps run
 * in order (session, service address, subscription details, content, parsing), and the first that
 * fails ends the load with a failure reply. Failed service requests go through service_failure,
 * which can also end the session; the other failures only carry a message.
 */
#include "desktop/connection/node_list_command.hpp"

#include <optional>
#include <string>

#include "base/white_space.hpp"
#include "client/answer_checks.hpp"
#include "client/api_base.hpp"
#include "client/subscribe.hpp"
#include "desktop/account/account_commands.hpp"
#include "desktop/connection/commands.hpp"

namespace vorla::desktop {
namespace {

nlohmann::ordered_json failed_reply(bool relogin, std::string message) {
  nodes::NodeListReply reply;
  reply.relogin = relogin;
  reply.message = std::move(message);
  return nodes::node_list_json(reply);
}

// Whether the callback runs, and so empties the stored session, is left to node_list_failure.
nlohmann::ordered_json service_failure(AppState& state, const ClientError& error) {
  return node_list_failure(state.data_dir, error,
                           [&state] { state.session.exchange(std::nullopt); });
}

}  // namespace

nlohmann::ordered_json load_nodes(AppState& state) {
  std::optional<Session> session = state.session.get();
  // The one failure here that asks for a new login directly.
  if (!session) return failed_reply(true, "尚未登录。");
  ClientResult<std::string> base = normalize_api_base(session->api_base);
  if (!base) return failed_reply(false, client_error_message(base.error()).message);
  const SessionAuth credentials{session->auth_data, session->token};

  ClientResult<SubscribeInfo> info =
      get_subscribe_with_failover(state, *session, base.value(), credentials, std::nullopt);
  if (!info) return service_failure(state, info.error());
  // A view into info, which must outlive the fetch; an address of white space alone counts as
  // missing.
  const std::string_view url = trim_white_space(info->subscribe_url);
  if (url.empty()) return failed_reply(false, "没有订阅地址。");
  ClientResult<std::string> content = fetch_subscription_content(url, std::nullopt);
  if (!content) return service_failure(state, content.error());

  Result<std::vector<nodes::NodeEntry>, std::string> read = nodes::read_node_list(content.value());
  if (!read) return failed_reply(false, std::move(read).error());
  nodes::NodeListReply reply;
  reply.ok = true;
  reply.nodes = std::move(read).value();
  return nodes::node_list_json(reply);
}

CommandReply cmd_load_nodes(CommandContext& ctx, const NoArgs&) { return load_nodes(ctx.state); }

}  // namespace vorla::desktop
