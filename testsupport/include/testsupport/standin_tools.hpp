// StandinTools: a private folder of the stand-in macOS tools for one test, so tests that run the
// tools (or a program that runs them) never share a simulated Mac with each other or with the
// build's default folder, which is left to scripts/run. The folder holds the built multi-call
// stand-in under every tool name and a state file of its own. A plain value: it names the folder
// and does not remove it (the folder usually lies in the test's TempDir). Any thread.
//
//   TempDir dir;
//   auto tools = StandinTools::make(dir / "tools");
//   ASSERT_TRUE(tools) << tools.error();
//   run(tools->tool("networksetup"), ...);  tools->state().read();
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "standin/macos_state.hpp"

namespace vorla::testsupport {

class StandinTools {
 public:
  // Fills `dir` (made when missing): the built stand-in hard-linked under each tool name (copied
  // when it cannot be linked, on another file system say; the other names link to that copy) and a
  // fresh default Mac as its state. Tools already there are replaced. The tools find their
  // state beside the name they were run under, so the folder's own state is the one they use.
  [[nodiscard]] static Result<StandinTools, std::string> make(const std::filesystem::path& dir);

  [[nodiscard]] const std::filesystem::path& path() const { return dir_; }
  [[nodiscard]] std::filesystem::path tool(std::string_view name) const { return dir_ / name; }
  [[nodiscard]] macos_standin::StateFile state() const { return macos_standin::StateFile(dir_); }

 private:
  explicit StandinTools(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

// The built multi-call stand-in that every tools folder runs.
[[nodiscard]] std::filesystem::path standin_program();

}  // namespace vorla::testsupport
