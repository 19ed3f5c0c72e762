// read_line: reads its standard input through the device access library, as a program that
// withport starts does, until a line ends or a read gives no data. Says "reading" first, then
// the line, or what the read that gave nothing returned.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "qdev/qdev.h"

int main() {
  std::puts("reading");
  std::fflush(stdout);
  std::string got;
  while (got.find_first_of("\r\n") == std::string::npos) {
    char buf[256];
    const ssize_t n = qdev::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      std::printf("read gave %zd (%s) after \"%s\"\n", n, n < 0 ? std::strerror(errno) : "no data",
                  got.c_str());
      return 1;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  got.erase(got.find_first_of("\r\n"));
  std::printf("line \"%s\"\n", got.c_str());
  return 0;
}
