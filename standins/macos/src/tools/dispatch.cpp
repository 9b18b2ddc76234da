/*
 * Routes a tool name to its entry point and gives the tools their shared output, failure and path
 * helpers. The name must match exactly. Each tool's return value passes through unchanged, so it
 * must not be negative: main reads that as an unknown name and tries the next one.
 */
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "tool.hpp"

namespace vorla::macos_standin::tools {

void print_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// Flushing stdout first keeps the two streams in the order they were written when both end up in
// one pipe or file.
void print_err(std::string_view text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

int stand_in_failure(std::string_view tool, std::string_view detail) {
  print_err(std::string(tool) + " (stand-in): " + std::string(detail) + "\n");
  return 1;
}

// Symlinks and relative spellings of one file give the same key. A missing tail is accepted, so a
// path that does not exist yet still gets a key.
std::string file_key(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return path;
  auto canon = std::filesystem::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal().string() : canon.string();
}

int run_tool(std::string_view name, const Args& args, const StateFile& state) {
  if (name == "networksetup") return networksetup_main(args, state);
  if (name == "netstat") return netstat_main(args, state);
  if (name == "route") return route_main(args, state);
  if (name == "osascript") return osascript_main(args, state);
  if (name == "codesign") return codesign_main(args, state);
  if (name == "xattr") return xattr_main(args, state);
  if (name == "launchctl") return launchctl_main(args, state);
  if (name == "stat") return stat_main(args, state);
  if (name == "ps") return ps_main(args);
  if (name == "kill") return kill_main(args);
  return -1;
}

}  // namespace vorla::macos_standin::tools
