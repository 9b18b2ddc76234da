// vorlane-tun-helper-test: the helper with its layout and tools taken from the command line, for
// the integration tests only. Never installed. Usage:
//   vorlane-tun-helper-test --root DIR --socket PATH --plist PATH --tools DIR [helper arguments]
#include <cstdio>
#include <string>
#include <vector>

#include "tunhelper/service.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string root, socket, plist, tools;
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string* target = a == "--root"     ? &root
                          : a == "--socket" ? &socket
                          : a == "--plist"  ? &plist
                          : a == "--tools"  ? &tools
                                            : nullptr;
    if (target && i + 1 < args.size()) {
      *target = args[++i];
    } else {
      rest.push_back(a);
    }
  }
  if (root.empty() || socket.empty() || plist.empty() || tools.empty()) {
    std::fputs(
        "usage: vorlane-tun-helper-test --root DIR --socket PATH --plist PATH --tools DIR ...\n",
        stderr);
    return 2;
  }
  namespace svc = vorla::tunhelper::service;
  svc::Setup setup{vorla::tunhelper::install::Layout::from_roots(root, socket, plist),
                   vorla::tunhelper::tools::ToolPaths::in_folder(tools)};
  return svc::run_with(setup, rest);
}
