#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/full_sync.hpp"

namespace vorla {

int full_sync(int fd) {
  for (;;) {
    if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
    if (errno != EINTR) break;
  }
  // Some file systems (network, FAT) refuse F_FULLFSYNC; fsync is the best they offer.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace vorla
