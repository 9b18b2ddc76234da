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

void register_all_routes(httplib::Server& server, DevState& state);

}  // namespace vorla::dev
