/*
 * Repeats fsync after EINTR; the first other errno value is returned.
 */
#include <unistd.h>

#include <cerrno>

#include "base/full_sync.hpp"

namespace vorla {

int full_sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace vorla
