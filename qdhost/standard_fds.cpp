/*
 * Fills any closed descriptor among 0, 1 and 2 with /dev/null, and returns false when one cannot
 * be filled.
 */
#include "qdhost/standard_fds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qdhost {

bool fill_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int null = ::open("/dev/null", O_RDWR); // the lowest free: fd itself
      // Lower descriptors are already open from earlier rounds, so any other result, such as -1
      // from a failed open, means fd stays closed.
      if (null != fd) {
        return false;
      }
    }
  }
  return true;
}

} // namespace qdhost
