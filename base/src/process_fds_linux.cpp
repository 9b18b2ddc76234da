// Linux (glibc 2.34 and later): the child closes every descriptor from 3 on before the exec.
#include "process_fds.hpp"

namespace vorla::process_detail {

int spawn_only_std_fds(posix_spawn_file_actions_t* actions, short&) {
  return ::posix_spawn_file_actions_addclosefrom_np(actions, 3);
}

}  // namespace vorla::process_detail
