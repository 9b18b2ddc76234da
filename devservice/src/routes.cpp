#include "routes.hpp"

namespace vorla::dev {

void register_all_routes(httplib::Server& server, DevState& state) {
  register_dev_routes(server, state);
  register_shop_routes(server, state);
}

}  // namespace vorla::dev
