// What another user's calls wait for while user 65534 keeps qdhost busy: with data moving
// through many ports (qdhost's CPU thread saturated), and with a flood of writes that holds
// what qdhost may buffer.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "bounds_probe.h"

namespace qdbench {

// Round trips of the benchmark's own calls: a status request (the terminal settings) on one
// port, and a write of 8 KiB on another (a loopback port: what comes back is read, untimed).
struct CallTimes {
  Latencies status;
  Latencies write;
};

struct BusyAnswers {
  bool ok = false;
  std::string error;
  unsigned ports = 0;  // ports user 65534 moves data through
  double busy_mbs = 0; // their throughput meanwhile, each way
  CallTimes quiet;     // over two seconds before the load
  CallTimes busy;      // while it lasts
};

// User 65534 (when run as root) moves `bytes` each way through every port of `busy_nodes` as
// the data phase does; the benchmark's calls on `status_node` and `write_node` are timed
// before and meanwhile, at the same pace.
BusyAnswers answers_beside_data(const std::vector<std::string>& busy_nodes,
                                const std::string& status_node, const std::string& write_node,
                                std::size_t bytes);

struct HeldWrite {
  bool ok = false;
  std::string error;
  double quiet_ms = -1; // before the flood
  double held_ms = -1;  // during it; negative when no answer came within the limit
};

// A write of 8 KiB on `write_node` (a loopback port), timed before and while user 65534's
// `connections` flooding clients (flooding_clients) hold what qdhost buffers; each by a
// child process, given up after `limit`. The ports are let go `leave_time` after the
// clients have left.
HeldWrite write_beside_held_flood(const std::vector<std::string>& flood_nodes,
                                  const std::string& write_node, int connections,
                                  std::chrono::seconds limit, std::chrono::seconds leave_time);

} // namespace qdbench
