// The platform's way to have posix_spawn hand the new program descriptors 0 to 2 only. One file
// per platform behind this header. Internal to base; any thread.
#pragma once

#include <spawn.h>

namespace vorla::process_detail {

// Adds what closes every other descriptor to `actions` or `flags` (the attribute flags the caller
// sets). 0, or the errno value of the failure.
[[nodiscard]] int spawn_only_std_fds(posix_spawn_file_actions_t* actions, short& flags);

}  // namespace vorla::process_detail
