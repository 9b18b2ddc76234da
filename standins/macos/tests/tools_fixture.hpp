// A private tools folder per test (hard links of the built tools and a fresh default state), so
// tests running in parallel never share a simulated Mac; and a runner for one tool invocation.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "spawn.hpp"
#include "standin/macos_state.hpp"
#include "testsupport/temp_dir.hpp"

namespace vorla::macos_standin::testing {

class ToolsFolder : public ::testing::Test {
 public:
  void SetUp() override {
    folder_.emplace("macos-standin-test");
    dir_ = folder_->path();
    auto made = make_tools_folder(built_tools_dir(), dir_);
    ASSERT_TRUE(made.ok()) << made.error();
  }
  void TearDown() override { folder_.reset(); }

  ChildResult run(const std::string& tool, const std::vector<std::string>& args) const {
    return run_tool(tool, args);
  }
  ChildResult run_tool(const std::string& tool, const std::vector<std::string>& args) const {
    std::vector<std::string> argv{(dir_ / tool).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string error;
    auto result = run_captured(argv, &error);
    EXPECT_TRUE(result.has_value()) << error;
    return result.value_or(ChildResult{});
  }

  StateFile state() const { return StateFile(dir_); }

  MacState read_state() const {
    auto s = state().read();
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error());
    return s.ok() ? s.value() : MacState{};
  }

  void change(const std::function<void(MacState&)>& f) const {
    auto done = state().update([&](MacState& s) {
      f(s);
      return true;
    });
    ASSERT_TRUE(done.ok()) << done.error();
  }

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::optional<testsupport::TempDir> folder_;
  std::filesystem::path dir_;
};

}  // namespace vorla::macos_standin::testing
