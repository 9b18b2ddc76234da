// vorla-kernel-standin: the stand-in proxy kernel. Not the real kernel; see --help.
#include <cstdio>
#include <exception>

#include "kernel_standin/kernel.hpp"

int main(int argc, char** argv) {
  try {
    return vorla::kernel_standin::run_kernel(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vorla-kernel-standin: %s\n", e.what());
    return 1;
  }
}
