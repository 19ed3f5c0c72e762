// What qdhost's clients cost it when they do not behave like the data movers: many idle
// connections of one unprivileged user, a client that queues writes without reading the
// results, and many such clients at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace qdbench {

struct IdleConnections {
  bool ok = false;
  std::string error;
  int wanted = 0;
  int opened = 0;
  std::string first_failure; // why an open failed, if one did
  long rss_before_kib = 0;
  long rss_after_kib = 0;
  int threads_before = 0;
  int threads_after = 0;
};

// `count` opens, round robin over `nodes`, by a child process running as user and group
// 65534 when the benchmark runs as root; qdhost's VmRSS and threads before and once all are
// open and idle. They are closed before it returns.
IdleConnections idle_connections(pid_t qdhost, const std::vector<std::string>& nodes, int count);

struct QueuedWrites {
  bool ok = false;
  std::string error;
  int wanted = 0;
  int sent = 0;          // write requests that left the client
  bool held_off = false; // qdhost stopped taking requests (the client's sends stalled)
  std::size_t request_bytes = 0;
  long rss_before_kib = 0;
  long rss_peak_kib = 0;
  long rss_after_kib = 0;
};

// On `node` (a port whose loopback plug and hardware flow control stop its output once the
// data that came back is not read): a connection that opens it, asks for four reads, then
// sends `count` writes of the largest size one request carries without reading a result.
QueuedWrites queued_writes(pid_t qdhost, const std::string& node, int count);

struct Latencies {
  int count = 0;
  double median_ms = 0;
  double p99_ms = 0;
  double max_ms = 0;
};

// Round trips in milliseconds, summed up.
Latencies summary(std::vector<double> ms);

// In a child of the benchmark: becomes user and group 65534 when run as root (and still ends
// with `parent`); false when it could not.
bool become_nobody(pid_t parent);

struct FloodingClients {
  bool ok = false;
  std::string error;
  int wanted = 0;          // connections
  int opened = 0;          // connections whose open and flag change were answered
  long packets_wanted = 0; // write requests, all connections together
  long packets_sent = 0;   // those that left the clients
  bool held_off = false;   // qdhost stopped taking them
  long rss_before_kib = 0;
  long rss_peak_kib = 0;
  long rss_after_kib = 0;  // once the clients have left and their closes are done
  Latencies status_before; // status requests on the idle port, two seconds before the flood
  Latencies status;        // the same while the clients flood, and while they are held
};

// `count` connections, round robin over `flood_nodes` (ports whose output never leaves: no
// far end, hardware flow control held off), by a child process running as user and group
// 65534 when the benchmark runs as root. One after the other, each opens its port, makes
// its writes blocking, and queues three writes of 250 KiB (in requests of the most one
// carries) without reading a result. Meanwhile a status request (the terminal settings) is
// timed on `idle_node`, a port nobody floods, held open from before; qdhost's VmRSS is
// sampled throughout, and once the clients have left.
FloodingClients flooding_clients(pid_t qdhost, const std::vector<std::string>& flood_nodes,
                                 const std::string& idle_node, int count,
                                 std::chrono::seconds leave_time);

struct BlockedCalls {
  bool ok = false;
  std::string error;
  int wanted = 0;   // connections
  int opened = 0;   // those whose open and flag change were answered
  long calls = 0;   // reads sent, four per connection, and opens refused
  long refused = 0; // answered EAGAIN at once (past the bound or the user's share)
  long rss_before_kib = 0;
  long rss_peak_kib = 0;
  long rss_after_kib = 0; // once the clients have left and their closes are done
  long maps_before = 0;   // qdhost's mappings (/proc/PID/maps lines)
  long maps_peak = 0;
  long maps_after = 0;
};

// `count` connections, round robin over `nodes` (ports where a read waits: no far end), by
// a child process running as user and group 65534 when the benchmark runs as root: each
// opens its port, makes it blocking and asks for four reads, every one a call waiting in
// the kernel with a stack of its own. qdhost's VmRSS and mappings before, at their peak
// while the calls wait, and once the clients have left.
BlockedCalls blocked_calls(pid_t qdhost, const std::vector<std::string>& nodes, int count,
                           std::chrono::seconds leave_time);
// The flooding process of flooding_clients alone: a child (user 65534 under root) with
// `count` such connections round robin over `nodes`. It keeps them until release[1] is
// closed; the parent keeps report[0] and release[1]. Its pid, or -1.
pid_t start_flood(const std::vector<std::string>& nodes, int count, int report[2], int release[2]);
// Until the flooding process has queued all its requests, or qdhost has stopped taking them:
// false (and why) when it failed or did not say so within the limit.
bool flood_in_place(int report_fd, std::chrono::seconds limit, std::string& error);

} // namespace qdbench
