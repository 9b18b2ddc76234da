// One register function per API area, each in its own <area>_routes.cpp. To add an area: write
// devservice/src/<area>_routes.cpp with register_<area>_routes, declare it here and call it from
// register_all_routes (routes.cpp). Use api_route for every endpoint of the service's API so that
// both request forms, the request log and the faults work for it.
#pragma once

namespace httplib {
class Server;
}

namespace vorla::dev {

struct DevState;

// "/__dev/...": the request log, fault arming and raw HTTP behaviours for transport tests, plus
// the echo endpoint "/api/v1/__dev/echo" (GET and POST, both forms).
void register_dev_routes(httplib::Server& server, DevState& state);

// Plans, coupons, orders, payment methods, checkout, ticket actions (shop_routes.cpp).
void register_shop_routes(httplib::Server& server, DevState& state);

// Sign-in, registration, e-mail codes, reset, summary, subscription (account_routes.cpp).
void register_account_routes(httplib::Server& server, DevState& state);
// The API catalogue copies and the built-in origins' stand-ins (catalog_routes.cpp).
void register_catalog_routes(httplib::Server& server, DevState& state);

// Notice board (notice_routes.cpp), ticket list (ticket_list_routes.cpp), invitation
// (invite_routes.cpp), traffic log (traffic_routes.cpp) and their sign-in control (area_auth.cpp).
void register_notice_routes(httplib::Server& server, DevState& state);
void register_ticket_routes(httplib::Server& server, DevState& state);
void register_invite_routes(httplib::Server& server, DevState& state);
void register_traffic_routes(httplib::Server& server, DevState& state);
void register_area_session_routes(httplib::Server& server, DevState& state);

void register_all_routes(httplib::Server& server, DevState& state);

}  // namespace vorla::dev
