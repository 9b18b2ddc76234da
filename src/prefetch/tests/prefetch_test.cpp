// The prefetch with nobody signed in.
#include <gtest/gtest.h>

#include "desktop/proxy_hooks.hpp"
#include "test_dir.hpp"

namespace vorla::desktop {
namespace {

TEST(Prefetch, SignedOutStartsNothing) {
  testing::TestDir tmp;
  AppState state(tmp.path(), std::nullopt);
  start_prefetch(state);
  EXPECT_EQ(state.prefetch->get().task, nullptr);
  EXPECT_EQ(state.prefetch->get().generation, 0u);
}

}  // namespace
}  // namespace vorla::desktop
