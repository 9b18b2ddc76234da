// The helper client as uninstall_tun_helper uses it: no success without a helper.
#include <gtest/gtest.h>

#include "desktop/proxy_hooks.hpp"

namespace vorla::desktop {
namespace {

TEST(HelperClient, NoHelperMeansNoSuccess) {
  EXPECT_EQ(uninstall_request(), nlohmann::json({{"v", 1}, {"cmd", "Uninstall"}}));
  EXPECT_FALSE(helper_request(uninstall_request(), 1));
  EXPECT_FALSE(run_script_as_admin("/nonexistent/tun-uninstall.sh", "x", true));
}

}  // namespace
}  // namespace vorla::desktop
