/*
 * Reads a whole file into a string through raw descriptor reads, retrying reads cut short by a
 * signal; on any open or read failure it returns nullopt and leaves the path and the system's
 * error text in *why.
 */
#include "qdhost/text_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qdhost {

std::optional<std::string> read_text_file(const std::string& path, std::string* why) {
  auto refuse = [&](int err) -> std::optional<std::string> {
    *why = path + ": " + std::strerror(err);
    return std::nullopt;
  };
  // O_NOCTTY keeps a terminal device from becoming the controlling terminal when opened.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    return refuse(errno);
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) {
      break;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      // A directory fails here, with EISDIR.
      const int err = errno;
      ::close(fd);
      return refuse(err);
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

} // namespace qdhost
