/*
 * Times a status request and an 8 KiB write with read-back on the benchmark's own ports while
 * other ports are busy: first beside user 65534's PortLoad clients moving data, then beside a held
 * flood from start_flood. call_rounds repeats status-then-write rounds at a fixed pace and
 * collects times that times_of turns into Latencies. write_in_child times a single write in a
 * forked child, so a write that never returns can be given up by ending the child.
 */
#include "busy_probe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include "child_process.h"
#include "port_access.h"
#include "port_load.h"
#include "qdev/qdev.h"
#include "qdtest/child_guard.h"

namespace qdbench {

namespace {

// Size of each timed write, also passed to PortLoad's settings.
constexpr std::size_t kWriteSize = 8192;
constexpr auto kPace = std::chrono::milliseconds(10); // as flooding_clients

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

struct Rounds {
  std::vector<double> status, write;
  std::string error;
};

// A status request, then a write whose bytes are read back, again and again while `more`.
void call_rounds(int status_fd, int write_fd, const std::function<bool()>& more, Rounds& r) {
  // write_fd's port must send its bytes back, so each round reads the whole 8 KiB back before the
  // next, and echoed data never piles up. The first error stops the rounds and keeps the times
  // taken so far.
  const std::vector<char> out(kWriteSize, 'w');
  std::vector<char> back(kWriteSize);
  while (more() && !stop_requested()) {
    auto start = std::chrono::steady_clock::now();
    if (!port_status(status_fd)) {
      r.error = std::string("status request: ") + std::strerror(errno);
      return;
    }
    r.status.push_back(ms_since(start));
    start = std::chrono::steady_clock::now();
    if (qdev::write(write_fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
      r.error = std::string("write: ") + std::strerror(errno);
      return;
    }
    r.write.push_back(ms_since(start));
    // Reads until all 8192 bytes are back; end of file or an error ends the rounds.
    for (std::size_t got = 0; got < back.size();) {
      const ssize_t n = qdev::read(write_fd, back.data(), back.size() - got);
      if (n <= 0) {
        r.error = std::string("read back: ") + (n < 0 ? std::strerror(errno) : "end of file");
        return;
      }
      got += static_cast<std::size_t>(n);
    }
    std::this_thread::sleep_for(kPace);
  }
}

CallTimes times_of(Rounds& r) {
  return {summary(std::move(r.status)), summary(std::move(r.write))};
}

struct ChildWrite {
  double ms = -1; // negative: no answer within the limit
  std::string error;
};

// One write of 8 KiB on a port node opened by a child process, which can be given up.
ChildWrite write_in_child(const std::string& node, std::chrono::seconds limit) {
  // The child sends its time, or -2 when it could not open the port or write, as a double down the
  // pipe. The parent waits until the limit; without an answer ms stays -1 and the child is ended.
  ChildWrite r;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    r.error = std::string("pipe: ") + std::strerror(errno);
    return r;
  }
  const pid_t pid = qdtest::fork_child();
  if (pid == 0) {
    ::close(p[0]);
    double ms = -2; // could not
    const int fd = open_port_node(node, O_RDWR);
    if (fd >= 0) {
      const std::vector<char> out(kWriteSize, 'w');
      const auto start = std::chrono::steady_clock::now();
      if (qdev::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size())) {
        ms = ms_since(start);
      }
    }
    (void)!::write(p[1], &ms, sizeof ms);
    if (fd >= 0) {
      close_dropping_output(fd);
    }
    ::_exit(0);
  }
  ::close(p[1]);
  if (pid < 0) {
    r.error = std::string("fork: ") + std::strerror(errno);
    ::close(p[0]);
    return r;
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd pfd{p[0], POLLIN, 0};
    if (left.count() <= 0 || stop_requested()) {
      break;
    }
    const int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (n > 0) {
      double ms = -2;
      // A short read or a negative time means the child's write failed.
      if (::read(p[0], &ms, sizeof ms) != sizeof ms || ms < 0) {
        r.error = node + ": the timed write failed";
      }
      r.ms = ms;
      break;
    }
    // An interrupted poll is retried until the deadline.
    if (n < 0 && errno != EINTR) {
      r.error = std::string("poll: ") + std::strerror(errno);
      break;
    }
  }
  ::close(p[0]);
  // Ends the child when no time came back (and also after -2), then reaps it.
  if (r.ms < 0) {
    qdtest::end_child(pid);
  }
  wait_child(pid, std::chrono::seconds(10));
  return r;
}

} // namespace

BusyAnswers answers_beside_data(const std::vector<std::string>& busy_nodes,
                                const std::string& status_node, const std::string& write_node,
                                std::size_t bytes) {
  BusyAnswers r;
  r.ports = static_cast<unsigned>(busy_nodes.size());
  PortAccess access = node_access(busy_nodes);
  // Runs in each PortLoad client to switch it to user 65534; EPERM tells the load that it could
  // not.
  access.prepare = [bench = ::getpid()](unsigned) { return become_nobody(bench) ? 0 : EPERM; };
  PortLoad load({r.ports, bytes, kWriteSize}, std::move(access));
  if (!load.start()) {
    r.error = "user 65534's clients: " + load.error();
    return r;
  }
  const int status_fd = open_port_node(status_node, O_RDWR);
  const int write_fd = open_port_node(write_node, O_RDWR);
  if (status_fd < 0 || write_fd < 0) {
    r.error = (status_fd < 0 ? status_node : write_node) + ": " + std::strerror(errno);
  } else {
    Rounds quiet;
    // Two seconds of rounds before the load starts, as the baseline.
    const auto quiet_until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    call_rounds(
        status_fd, write_fd, [&] { return std::chrono::steady_clock::now() < quiet_until; }, quiet);
    Rounds busy;
    std::atomic<bool> moving{true};
    std::thread caller;
    LoadResult moved;
    // The first callback starts a thread of rounds that go on while moving is true; the second
    // clears moving. The thread is joined once run returns.
    const bool all_back = load.run(
        moved,
        [&] {
          caller = std::thread([&] {
            call_rounds(
                status_fd, write_fd, [&] { return moving.load(); }, busy);
          });
        },
        [&] { moving = false; });
    caller.join();
    load.finish(moved);
    // MB/s from bytes written over write time. Example: 500,000,000 bytes in 10 s gives 50.
    r.busy_mbs = moved.write_s > 0 ? static_cast<double>(moved.written) / moved.write_s / 1e6 : 0;
    r.quiet = times_of(quiet);
    r.busy = times_of(busy);
    // The first error wins, in this order: quiet rounds, busy rounds, then the load's own failure.
    r.error = !quiet.error.empty()  ? quiet.error
              : !busy.error.empty() ? busy.error
              : all_back            ? ""
                                    : "user 65534's clients: " + load.error();
  }
  for (int fd : {status_fd, write_fd}) {
    if (fd >= 0) {
      qdev::close(fd);
    }
  }
  r.ok = r.error.empty();
  return r;
}

HeldWrite write_beside_held_flood(const std::vector<std::string>& flood_nodes,
                                  const std::string& write_node, int connections,
                                  std::chrono::seconds limit, std::chrono::seconds leave_time) {
  HeldWrite r;
  // A baseline write, timed before any port is held or flooded.
  const ChildWrite quiet = write_in_child(write_node, limit);
  r.quiet_ms = quiet.ms;
  r.error = quiet.error;
  // Hardware flow control, with nothing at the far end to raise CTS, holds their output.
  std::vector<int> holders;
  for (const std::string& node : flood_nodes) {
    // A port that fails to open records only the first error; the others are still held so that
    // let_go closes them.
    if (const int fd = open_port_node(node, O_RDWR); fd >= 0) {
      holders.push_back(fd);
    } else if (r.error.empty()) {
      r.error = node + ": " + std::strerror(errno);
    }
  }
  int report[2], release[2];
  if (r.error.empty() && (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0)) {
    r.error = std::string("pipe: ") + std::strerror(errno);
  }
  auto let_go = [&] {
    for (int fd : holders) {
      close_dropping_output(fd);
    }
  };
  if (!r.error.empty()) {
    let_go();
    return r;
  }
  const pid_t pid = start_flood(flood_nodes, connections, report, release);
  if (pid < 0) {
    r.error = std::string("fork: ") + std::strerror(errno);
  } else if (flood_in_place(report[0], std::chrono::seconds(300), r.error)) {
    const ChildWrite held = write_in_child(write_node, limit);
    r.held_ms = held.ms;
    // The held write's error, empty on success, replaces the earlier one.
    r.error = held.error;
  }
  ::close(release[1]);
  ::close(report[0]);
  if (pid > 0) {
    wait_child(pid, std::chrono::seconds(60));
  }
  // Until qdhost has ended what the clients left (their closes wait out the drain bound):
  // a write of theirs still to run would land behind the flush and hold the close.
  std::this_thread::sleep_for(leave_time);
  let_go();
  r.ok = r.error.empty();
  return r;
}

} // namespace qdbench
