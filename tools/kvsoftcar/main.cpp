// kvsoftcar: shows, sets or clears the soft carrier of terminal ports.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "ksys/termios.h"
#include "kvsoftcar/options.h"
#include "qdev/qdev.h"

namespace {

using kvsoftcar::Mode;

int usage() {
  std::fputs(kvsoftcar::kUsage, stderr);
  return 1;
}

int run(int argc, char** argv) {
  // At least one option and one path are needed, so "kvsoftcar -g" alone prints usage.
  if (argc < 3) {
    return usage();
  }
  auto opts = kvsoftcar::parse_options(argc, argv);
  if (!opts || !opts->mode) {
    return usage();
  }
  const Mode mode = *opts->mode;
  // Only reading runs without root; setting or clearing needs an effective uid of 0.
  if (mode != Mode::kGet && ::geteuid() != 0) {
    std::fputs("You must be superuser to alter soft carrier.\n", stderr);
    return usage();
  }
  for (int i = opts->first_path; i < argc; ++i) {
    const char* path = argv[i];
    int fd = qdev::open(path, O_RDWR | O_NDELAY);
    // The first path that fails ends the run with 1, after any earlier paths were already changed.
    if (fd < 0) {
      std::fprintf(stderr, "Can't open '%s'\n", path);
      return 1;
    }
    if (mode == Mode::kGet) {
      int on = 0;
      if (qdev::ioctl(fd, TIOCGSOFTCAR, &on) < 0) {
        std::fprintf(stderr, "Couldn't get soft carrier state for '%s'\n", path);
        return 1;
      }
      std::printf("%s: soft carrier is %s\n", path, on != 0 ? "ON" : "OFF");
    } else {
      // kSet writes 1 and kClear writes 0.
      const int on = mode == Mode::kSet ? 1 : 0;
      if (qdev::ioctl(fd, TIOCSSOFTCAR, &on) < 0) {
        std::fprintf(stderr, "Couldn't set soft carrier state for '%s'\n", path);
        return 1;
      }
    }
    qdev::close(fd);
  }
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  return run(argc, argv);
}
