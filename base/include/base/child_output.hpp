// Reading a child's standard output and standard error to their ends at once. Reading one pipe to
// its end before the other would deadlock as soon as the child fills the other pipe's buffer, so
// both are polled together. Blocks the calling thread; any thread.
#pragma once

#include <cstddef>
#include <limits>
#include <string>

#include "base/result.hpp"

namespace vorla {

struct ChildOutput {
  std::string out;
  std::string err;
};

// Reads both descriptors until each reports its end (or an error of its own, which ends that
// stream); a negative descriptor is a stream that is not read. EINTR and EAGAIN (a descriptor that
// was left non-blocking) are retried. At most `cap` bytes of each stream are kept: the rest is
// read and dropped, so the child never waits on a full pipe. The caller keeps ownership of the
// descriptors. The error is the errno value of a failed poll; what was read until then is lost
// with it.
[[nodiscard]] Result<ChildOutput, int> drain_child_output(
    int out_fd, int err_fd, std::size_t cap = std::numeric_limits<std::size_t>::max());

}  // namespace vorla
