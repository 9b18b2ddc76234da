// A simulated Mac of its own for one test: a stand-in tools folder of its own (fresh default
// state) that the program's tool paths point at through VORLANE_TOOLS_DIR, and a data
// folder beside it. Tests drive it from one thread.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "desktop/shell/tool_paths.hpp"
#include "standin/macos_state.hpp"
#include "testsupport/standin_tools.hpp"
#include "testsupport/temp_dir.hpp"

namespace vorla::macos_standin {
// Readable failure messages for the settings the tests compare.
inline void PrintTo(const ProxySetting& p, std::ostream* os) {
  *os << (p.enabled ? "on " : "off ") << p.server << ":" << p.port;
}
}  // namespace vorla::macos_standin

namespace vorla::desktop::testing {

namespace ms = vorla::macos_standin;

class SimulatedMac : public ::testing::Test {
 public:
  void SetUp() override {
    auto made = vorla::testsupport::StandinTools::make(tools());
    ASSERT_TRUE(made) << made.error();
    ::setenv("VORLANE_TOOLS_DIR", tools().c_str(), 1);
    replace_tool_paths(ToolPaths::in_folder(tools()));
  }
  void TearDown() override {
    ::unsetenv("VORLANE_TOOLS_DIR");
    replace_tool_paths(std::nullopt);
  }

  std::filesystem::path tools() const { return root_.path() / "tools"; }
  std::filesystem::path data() const { return root_.path() / "data"; }
  ms::StateFile state() const { return ms::StateFile(tools()); }

  ms::MacState mac() const {
    auto s = state().read();
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error());
    return s.ok() ? s.value() : ms::MacState{};
  }
  void change(const std::function<void(ms::MacState&)>& f) const {
    auto done = state().update([&](ms::MacState& s) {
      f(s);
      return true;
    });
    ASSERT_TRUE(done.ok()) << done.error();
  }
  // The next runs of `tool` whose arguments begin with `args` print `out` and `err` and end
  // with `status` (see "faults" in standin/macos_state.hpp).
  void plan(std::string tool, std::vector<std::string> args, int status, std::string out = "",
            std::string err = "", bool kill_caller = false,
            std::optional<std::uint32_t> times = std::nullopt) const {
    auto done =
        state().add_fault(ms::ToolFault{std::move(tool), std::move(args), status, std::move(out),
                                        std::move(err), kill_caller, times});
    ASSERT_TRUE(done.ok()) << done.error();
  }
  // The networksetup runs since the last call.
  std::vector<std::vector<std::string>> take_calls() const {
    std::vector<std::vector<std::string>> calls;
    change([&](ms::MacState& s) { calls = std::exchange(s.networksetup_calls, {}); });
    return calls;
  }

 private:
  vorla::testsupport::TempDir root_;
};

// A proxy setting of the simulated Mac.
inline ms::ProxySetting proxy(const std::string& server, std::uint16_t port, bool on = true) {
  return ms::ProxySetting{on, server, port};
}

}  // namespace vorla::desktop::testing
