// kvsoftcar's option reading.
#include "kvsoftcar/options.h"

#include <unistd.h>

#include <cstring>

#include "kvutils.h"

namespace kvsoftcar {

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  optind = 0; // start afresh; '+' stops at the first path, as POSIX getopt does
  int c;
  while ((c = ::getopt(argc, argv, "+yng")) != -1) {
    switch (c) {
    case 'y':
      o.mode = Mode::kSet;
      break;
    case 'n':
      o.mode = Mode::kClear;
      break;
    case 'g':
      o.mode = Mode::kGet;
      break;
    default:
      return std::nullopt;
    }
  }
  o.first_path = optind;
  // A word among the paths that looks like an option is a misplaced one, not a terminal's
  // name: refused before any node is touched. A lone "-" is a path, as getopt takes it, and
  // after a "--" that ended the options every word is one.
  if (optind > 1 && std::strcmp(argv[optind - 1], "--") == 0) {
    return o;
  }
  if (kv::any_option({argv + optind, argv + argc})) {
    return std::nullopt;
  }
  return o;
}

const char kUsage[] = "\nUsage: kvsoftcar -yng [terms...]\n"
                      "   -y   set soft carrier\n"
                      "   -n   clear soft carrier\n"
                      "   -g   get current soft carrier state\n"
                      "You must be superuser to modify the state of soft carrier.\n";

} // namespace kvsoftcar
