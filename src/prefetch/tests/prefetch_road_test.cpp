// The prefetch through the real program (vorlane-invoke over a real dev service): a sign-in and a
// start with a saved session each leave the account's subscription in "subscribe-cache.yaml".
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/white_space.hpp"
#include "road_fixture.hpp"
#include "testsupport/test_process.hpp"

namespace vorla::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PrefetchProgram : public testing::RoadFixture {
 protected:
  // The subscription the dev service serves the demo account, as the content fetch returns it.
  std::string served() {
    auto res = control_->Get("/__dev/subscription");
    EXPECT_TRUE(res && res->status == 200);
    if (!res) return {};
    return std::string(trim_white_space(nlohmann::json::parse(res->body).value("body", "")));
  }

  // The cache once the program's prefetch has written it (the prefetch runs in the background).
  std::string cache_when_written() {
    const fs::path cache = data_ / "subscribe-cache.yaml";
    (void)testsupport::eventually([&] { return fs::exists(cache); }, 10s, 10ms);
    return testing::read_text_file(cache);
  }
};

TEST_F(PrefetchProgram, SignInAndStartWithASavedSessionFillTheCache) {
  const std::string seeded = served();
  ASSERT_NE(seeded.find("proxies:"), std::string::npos);
  EXPECT_EQ(cache_when_written(), seeded);

  // A new start of the program over the saved session prefetches again.
  invoke_.reset();
  fs::remove(data_ / "subscribe-cache.yaml");
  control("/__dev/subscription", {{"email", "demo@vorlanix.test"},
                                  {"body", "proxies: []\nx-standin: {slow-start-ms: 10}\n"}});
  restart_program();
  EXPECT_EQ(cache_when_written(), "proxies: []\nx-standin: {slow-start-ms: 10}");

  // A sign-out takes the cache away with the session.
  EXPECT_EQ(call("logout")["loggedIn"], false);
  EXPECT_FALSE(fs::exists(data_ / "subscribe-cache.yaml"));
}

}  // namespace
}  // namespace vorla::desktop
