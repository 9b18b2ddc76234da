// The multi-call stand-in for the macOS tools: the base name it runs under picks the tool, and the
// folder of its executable holds the simulated Mac's state. Under its own name it only explains
// itself or prepares a tools folder's state.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "tool.hpp"

namespace {

namespace fs = std::filesystem;
namespace ms = vorla::macos_standin;

fs::path own_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

int own_command(const ms::tools::Args& args) {
  if (args.size() == 2 && args[0] == "init-state") {
    const ms::StateFile state{fs::path(args[1])};
    if (fs::exists(state.path())) return 0;  // a rebuild keeps the simulated Mac as it is
    auto written = state.write(ms::default_mac());
    if (!written) {
      std::fprintf(stderr, "vorla-macos-standin: %s\n", written.error().c_str());
      return 1;
    }
    return 0;
  }
  std::string names;
  for (const char* n : ms::kToolNames) names += std::string(" ") + n;
  std::printf(
      "vorla-macos-standin: %s.\n"
      "Run it under one of these names (a hard link or copy in the tools folder):%s\n"
      "  vorla-macos-standin init-state DIR   write the default state into DIR if it has none\n",
      ms::tools::kStandInNote, names.c_str());
  return args.empty() || args[0] == "--help" ? 0 : 64;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    ms::tools::Args args(argv + 1, argv + argc);
    const fs::path exe = own_executable();
    const ms::StateFile state(exe.parent_path());
    const std::string called = argc > 0 ? fs::path(argv[0]).filename().string() : "";
    int status = ms::tools::run_tool(called, args, state);
    // Callers may pass any argv[0]; the name of the link that was run decides then.
    if (status < 0) status = ms::tools::run_tool(exe.filename().string(), args, state);
    if (status < 0) status = own_command(args);
    std::fflush(stdout);
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vorla-macos-standin: %s\n", e.what());
    return 1;
  }
}
