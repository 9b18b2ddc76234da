/*
 * Attaches the areas' handlers to one server, all sharing one DevState, so that start-up makes a
 * single call before the server begins listening.
 */
#include "routes.hpp"

namespace vorla::dev {

void register_all_routes(httplib::Server& server, DevState& state) {
  register_dev_routes(server, state);
  register_shop_routes(server, state);
  register_account_routes(server, state);
  register_catalog_routes(server, state);
  register_notice_routes(server, state);
  register_ticket_routes(server, state);
  register_invite_routes(server, state);
  register_traffic_routes(server, state);
  register_area_session_routes(server, state);
}

}  // namespace vorla::dev
