// qdhost's command line: qdhost [--devdir DIR] [--conf FILE] [--topology FILE]
// [--minor-perm FILE] [--drain-bound SECONDS] [--max-connections N] [--max-buffered BYTES]
// [--speed N] [--test-loop] [--help].
// The device directory is --devdir, else $QD_DEVDIR, else /dev/qmx; qd.conf, the topology and
// the node permission table are etc/qd.conf, etc/topology and etc/minor_perm of the source
// tree unless named. --test-loop serves the loopback driver alone and reads neither qd.conf
// nor the topology.
// --drain-bound is how long the close of a program that went away may wait for its port's
// output (default 30 seconds of the emulated clock) before the driver flushes it.
// --max-connections is how many opens (connections to node sockets) are served at once
// (default 4096); past it new clients are refused.
// --max-buffered is what all clients together may have qdhost hold (default 32 MiB): request
// data the driver has not taken yet and replies not yet sent. Past it a client that holds
// any is not read until the total falls back; one that holds nothing is still served. Less
// than the largest packet a program sends (usage() says how much) is refused: such a
// packet could never be read.
// --help asks for the usage, whatever follows it.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace qdhost {

inline constexpr const char kDefaultDevDir[] = "/dev/qmx";
inline constexpr std::size_t kDefaultMaxBuffered = 32 << 20;

struct HostConfig {
  std::string devdir = kDefaultDevDir;
  std::string conf;       // the qd driver's configuration file; empty: the default
  std::string topology;   // the emulated hardware; empty: the default
  std::string minor_perm; // the node permission table; empty: the default
  long drain_bound = 30;  // seconds
  long max_connections = 4096;
  long max_buffered = kDefaultMaxBuffered; // bytes
  double speed = 1.0;                      // emulated seconds per wall-clock second
  bool test_loop = false; // serve the built-in loopback driver (checks without the qd driver)
  bool help = false;      // --help: print the usage and exit
};

// The usage, several lines without the last newline.
std::string usage();

// args without the program name; env_devdir is $QD_DEVDIR (null when unset). No value and
// *error set when the line is refused.
std::optional<HostConfig> parse_command_line(std::span<const char* const> args,
                                             const char* env_devdir, std::string* error);

} // namespace qdhost
