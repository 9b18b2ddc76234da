// When a process a test killed has really ended: gone, or a zombie whose every thread has exited
// (only then does waitpid report it; a multi-threaded process takes a moment to die). One thread.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "testsupport/test_process.hpp"

namespace vorla::desktop::testing {

inline bool process_ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");  // its size reads as 0
  bool zombie = false;
  int threads = -1;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("State:", 0) == 0) zombie = line.find('Z') != std::string::npos;
    if (line.rfind("Threads:", 0) == 0) threads = std::atoi(line.c_str() + 8);
  }
  return threads < 0 || (zombie && threads <= 1);
}

// SIGKILL, then up to 10 s until it has ended.
inline void kill_and_wait_dead(pid_t pid) {
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(testsupport::eventually([&] { return process_ended(pid); }, std::chrono::seconds(10),
                                      std::chrono::milliseconds(5)))
      << "pid " << pid << " did not end";
}

}  // namespace vorla::desktop::testing
