// This process's environment, in a file of its own: only what links current_environment() reads
// it (see base/process.hpp).
#include "base/process.hpp"

extern char** environ;

namespace vorla {

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace vorla
