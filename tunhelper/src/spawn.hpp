// Starting a program by absolute path with given standard descriptors, never through a shell.
// The child gets descriptors 0, 1 and 2 and nothing else, even one the helper inherited without
// close-on-exec. One thread (the helper's).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/result.hpp"

namespace vorla::tunhelper::spawn {

// argv[0] is the program's path. Returns the child's pid once it has exec'd, or the system
// error's text when it could not be started (the failed child is collected).
[[nodiscard]] Result<pid_t, std::string> start(const std::vector<std::string>& argv, int in_fd,
                                               int out_fd, int err_fd);

}  // namespace vorla::tunhelper::spawn
