/*
 * Loops over one flush call until it succeeds or fails with something other than EINTR, which is
 * returned.
 */
#include "full_sync.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vorla::detail {

int full_sync(int fd) {
  for (;;) {
#if defined(F_FULLFSYNC)
    const int rc = ::fcntl(fd, F_FULLFSYNC);
#else
    const int rc = ::fsync(fd);
#endif
    if (rc == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace vorla::detail
