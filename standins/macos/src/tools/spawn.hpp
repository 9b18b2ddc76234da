// Running a child program with its output captured (osascript's "do shell script", and the tests'
// runs of the tools). Blocks the calling thread until the child has ended.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vorla::macos_standin {

struct ChildResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when a signal ended the child
};

// argv[0] is the program's path (run as given, never looked up on PATH). Standard input is the
// null device. None when the program could not be started; `error` then holds the reason.
std::optional<ChildResult> run_captured(const std::vector<std::string>& argv, std::string* error);

}  // namespace vorla::macos_standin
