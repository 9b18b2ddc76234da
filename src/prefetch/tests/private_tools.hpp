// PrivateTools: a stand-in macOS tools folder of its own with a fresh simulated Mac (no system
// proxy on), named by VORLANE_TOOLS_DIR while it lives, so the proxy choice of the code under test
// (and of a program the test starts, which inherits the variable) never sees another test's
// settings. One owner, not thread-safe; one at a time per process.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <string>

#include "desktop/shell/tool_paths.hpp"
#include "standin/macos_state.hpp"
#include "testsupport/standin_tools.hpp"
#include "testsupport/temp_dir.hpp"

namespace vorla::desktop::testing {

class PrivateTools {
 public:
  PrivateTools() {
    auto made = vorla::testsupport::StandinTools::make(dir_.path());
    EXPECT_TRUE(made) << (made ? "" : made.error());
    ::setenv("VORLANE_TOOLS_DIR", dir_.path().c_str(), 1);
    replace_tool_paths(ToolPaths::in_folder(dir_.path()));
  }
  ~PrivateTools() {
    ::unsetenv("VORLANE_TOOLS_DIR");
    replace_tool_paths(std::nullopt);
  }
  PrivateTools(const PrivateTools&) = delete;
  PrivateTools& operator=(const PrivateTools&) = delete;

  // The web proxy of the Mac's first network service.
  void set_web_proxy(bool enabled, const std::string& server, std::uint16_t port) const {
    auto done = macos_standin::StateFile(dir_.path()).update([&](macos_standin::MacState& mac) {
      mac.services.at(0).web = {enabled, server, port};
      return true;
    });
    ASSERT_TRUE(done) << done.error();
  }

 private:
  vorla::testsupport::TempDir dir_;
};

}  // namespace vorla::desktop::testing
