// The stand-in kernel's life: command line, configuration, listeners in order, the test
// behaviours, and the stop on a signal. Called once, from main, before any other thread exists.
#pragma once

namespace vorla::kernel_standin {

// The process's exit status: 0 after a stop by signal, 1 for a configuration it cannot use,
// 2 for a bad command line (the die-after-ms test behaviour exits with 3 from its own thread).
[[nodiscard]] int run_kernel(int argc, char** argv);

}  // namespace vorla::kernel_standin
