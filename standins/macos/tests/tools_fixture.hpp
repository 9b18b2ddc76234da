// A private tools folder per test (testsupport's, with a fresh default state), so tests running
// in parallel never share a simulated Mac; and a runner for one tool invocation.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "standin/macos_state.hpp"
#include "testsupport/standin_tools.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/test_process.hpp"

namespace vorla::macos_standin::testing {

using testsupport::Finished;

// No tool run of these tests takes more than a moment; a stuck one fails its test.
inline constexpr std::chrono::seconds kToolLimit{30};

class ToolsFolder : public ::testing::Test {
 public:
  void SetUp() override {
    folder_.emplace("macos-standin-test");
    dir_ = folder_->path();
    auto made = testsupport::StandinTools::make(dir_);
    ASSERT_TRUE(made) << made.error();
  }
  void TearDown() override { folder_.reset(); }

  Finished run(const std::string& tool, const std::vector<std::string>& args) const {
    return run_tool(tool, args);
  }
  // A run that cannot be started or does not end in time fails the test (status -1).
  Finished run_tool(const std::string& tool, const std::vector<std::string>& args) const {
    std::vector<std::string> argv{(dir_ / tool).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = testsupport::TestProcess::run_to_end({.argv = argv}, kToolLimit);
    EXPECT_TRUE(result) << result.error();
    return result ? std::move(result).value() : Finished{};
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
