// macOS: POSIX_SPAWN_CLOEXEC_DEFAULT closes every descriptor the file actions do not set up.
#include "process_fds.hpp"

namespace vorla::process_detail {

int spawn_only_std_fds(posix_spawn_file_actions_t*, short& flags) {
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  return 0;
}

}  // namespace vorla::process_detail
