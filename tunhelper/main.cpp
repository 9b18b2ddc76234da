// vorlane-tun-helper: the root daemon launchd runs. Its folders, socket and tools are compiled in.
#include <string>
#include <vector>

#include "tunhelper/service.hpp"

namespace {

int run_from_args(const std::vector<std::string>& args) {
  return vorla::tunhelper::service::run(args);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return run_from_args(args);
}
