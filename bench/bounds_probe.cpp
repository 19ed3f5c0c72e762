/*
 * Measures what badly behaved clients cost the qdhost process: many idle opens, one connection
 * that queues writes without reading results, many such flooding connections at once, and many
 * connections whose reads are left waiting. Each scenario forks a client child through
 * fork_client, which does its work, writes one fixed-size report struct down the report pipe, then
 * blocks reading the release pipe. Meanwhile the parent samples qdhost's resident size, and its
 * threads or mapping count, until the report arrives through read_full. The parent then closes
 * release[1] so the child closes its connections and exits, and reaps it with wait_child.
 * RawConnection speaks the wire protocol directly, so requests can be queued without waiting for
 * their results.
 */
#include "bounds_probe.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <thread>

#include "child_process.h"
#include "port_access.h"
#include "proc_stats.h"
#include "qdev/qdev.h"
#include "qdev/wire.h"
#include "qdtest/child_guard.h"

namespace qdbench {

namespace {

// The uid and gid the client children take in become_nobody when the benchmark runs as root.
constexpr uid_t kNobody = 65534;
// Pause before an after-sample so qdhost can settle; flooding_clients also samples status for
// twice this before the flood and for this long while the flood is held.
constexpr auto kSettle = std::chrono::seconds(1);

// Written raw, byte for byte, from child to parent over the report pipe, so it holds only plain
// fields and a fixed array; strncpy copies at most 127 bytes into the zeroed array, so failed_node
// always ends in a NUL.
struct OpenReport {
  int opened = 0;
  int error = 0;
  char failed_node[128] = {};
};

// Reads exactly n bytes before one deadline for the whole call, polling each round with only the
// time left. Example: limit 1 s, with 10 of 24 bytes read after 400 ms, so the next poll waits at
// most about 600 ms. Returns false on timeout, stop request, end of file, read error or a poll
// error other than an interrupt.
bool read_full(int fd, void* buf, std::size_t n, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  auto* p = static_cast<char*>(buf);
  std::size_t got = 0;
  while (got < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd pfd{fd, POLLIN, 0};
    if (left.count() <= 0 || stop_requested() ||
        ::poll(&pfd, 1, static_cast<int>(left.count())) < 0) {
      // An interrupted poll is retried unless a stop was asked for.
      if (errno == EINTR && !stop_requested()) {
        continue;
      }
      return false;
    }
    // Nothing readable (the poll's time ran out): loop round so the deadline check ends the call.
    if ((pfd.revents & (POLLIN | POLLHUP)) == 0) {
      continue;
    }
    // POLLHUP is let through so that a writer that has closed makes read return 0, which ends with
    // false instead of spinning.
    const ssize_t r = ::read(fd, p + got, n - got);
    if (r <= 0) {
      return false;
    }
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// A child process of clients: user and group 65534 when run as root, so that they count
// against another user than qdhost's. It runs `body` with the write end of `report` and the
// read end of `release`, then exits; the parent keeps the other two ends. Its pid, or -1.
pid_t fork_client(int report[2], int release[2], const std::function<void()>& body) {
  // Taken before the fork, so the child knows which process to stay tied to after it changes user.
  const pid_t parent = ::getpid();
  const pid_t pid = qdtest::fork_child();
  // The child drops the ends the parent keeps; without closing its own release[1], its read on
  // release[0] could never see end of file.
  if (pid == 0) {
    ::close(report[0]);
    ::close(release[1]);
    // Exit status 2 marks a failed change of user; the child's report end then closes without a
    // report, so the parent's read_full fails.
    if (!become_nobody(parent)) {
      ::_exit(2);
    }
    body();
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(release[0]);
  return pid;
}

} // namespace

// Does nothing unless running as root. Supplementary groups are cleared and the group set before
// the user, because once setuid drops root the process can no longer change its groups.
bool become_nobody(pid_t parent) {
  if (::geteuid() != 0) {
    return true;
  }
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
    return false;
  }
  qdtest::stay_with(parent); // the change of user cleared the parent-death signal
  return true;
}

// The child opens count nodes round robin and stops at the first failure. Example: count 5 over 2
// nodes opens nodes 0, 1, 0, 1, 0. It reports how many opened and what stopped it, then holds them
// idle while the parent takes its after-samples.
IdleConnections idle_connections(pid_t qdhost, const std::vector<std::string>& nodes, int count) {
  IdleConnections r;
  r.wanted = count;
  r.rss_before_kib = resident_kib(qdhost);
  r.threads_before = ThreadWatch(qdhost).threads();
  int report[2], release[2];
  // O_CLOEXEC keeps the pipe ends out of any program started by exec.
  if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) {
    r.error = std::string("pipe: ") + std::strerror(errno);
    return r;
  }
  const pid_t pid = fork_client(report, release, [&] {
    OpenReport rep;
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
      const std::string& node = nodes[static_cast<std::size_t>(i) % nodes.size()];
      const int fd = qdev::open(node.c_str(), O_RDWR | O_NDELAY);
      if (fd < 0) {
        rep.error = errno;
        std::strncpy(rep.failed_node, node.c_str(), sizeof rep.failed_node - 1);
        break;
      }
      fds.push_back(fd);
    }
    rep.opened = static_cast<int>(fds.size());
    (void)!::write(report[1], &rep, sizeof rep);
    // Blocks until the parent closes release[1] (the read then returns 0); retried on interrupts,
    // so the connections stay open through the parent's after-samples.
    char c;
    while (::read(release[0], &c, 1) < 0 && errno == EINTR) {
    }
    for (int fd : fds) {
      qdev::close(fd);
    }
  });
  // The parent's copy, used only when the whole report arrived.
  OpenReport rep;
  if (pid < 0) {
    r.error = std::string("fork: ") + std::strerror(errno);
  } else if (!read_full(report[0], &rep, sizeof rep, std::chrono::seconds(300))) {
    r.error = "the connecting process did not report (it runs as user 65534 under root: can "
              "it reach the device directory?)";
  } else {
    r.opened = rep.opened;
    if (rep.error != 0) {
      r.first_failure = std::string(rep.failed_node) + ": " + std::strerror(rep.error);
    }
    // Gives qdhost time to settle after the last open before the after-samples.
    std::this_thread::sleep_for(kSettle);
    r.rss_after_kib = resident_kib(qdhost);
    r.threads_after = ThreadWatch(qdhost).threads();
    r.ok = true;
  }
  ::close(release[1]);
  ::close(report[0]);
  // Closing release[1] above lets the child close its connections and exit. A nonzero exit status
  // after an otherwise good run turns the result into a failure.
  if (pid > 0) {
    const Ended e = wait_child(pid, std::chrono::seconds(300));
    if (r.ok && e.status != 0) {
      r.ok = false;
      r.error = "the connecting process ended with status " + std::to_string(e.status);
    }
  }
  return r;
}

namespace {

// A raw connection to a node, speaking the wire protocol itself so that it can queue
// requests without waiting for their results.
class RawConnection {
public:
  // Connects to the node's socket from qdev::node_socket_path. A failed socket or connect call
  // leaves fd_ at -1, which callers test through fd(); a path too long for sun_path with its NUL
  // is not truncated.
  explicit RawConnection(const std::string& node) {
    const std::string path = qdev::node_socket_path(node.c_str());
    // SOCK_SEQPACKET keeps message boundaries, so a header and payload sent in one sendmsg arrive
    // as one packet, and one recv takes one answer.
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd_ < 0 || path.empty() || path.size() >= sizeof addr.sun_path) {
      return;
    }
    // Copies the terminating NUL too; the size check above guarantees it fits.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  // Not copyable: two copies would close the same descriptor.
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  int fd() const { return fd_; }
  // Sends one request: 1 sent, 0 the socket would block, -1 failed.
  int send(qdev::wire::Op op, std::int64_t a, const void* payload, std::size_t len) {
    // Header and payload go out as one gathered message; with no payload, only the header piece is
    // given.
    qdev::wire::Header h{};
    h.op = static_cast<std::uint32_t>(op);
    h.id = next_id_;
    h.a = a;
    iovec iov[2] = {{&h, sizeof h}, {const_cast<void*>(payload), len}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = len > 0 ? 2 : 1;
    // MSG_DONTWAIT returns EAGAIN instead of blocking when the socket buffer is full; MSG_NOSIGNAL
    // gives an error instead of SIGPIPE when the peer has gone.
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      // An interrupt counts as would-block, so callers simply try again.
      return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    }
    // The id advances only for a request that went out, so a retried send reuses it and ids stay
    // consecutive from 1.
    ++next_id_;
    return 1;
  }
  // The next result, within the limit: its errno, or -1.
  int result() {
    // Waits through up to 100 polls of 100 ms, about 10 s, and each timeout counts as a try. It
    // skips packets whose op is not kResult and returns the error field of the first result; a
    // failed poll, recv error or closed peer gives -1.
    pollfd p{fd_, POLLIN, 0};
    for (int tries = 0; tries < 100 && ::poll(&p, 1, 100) >= 0; ++tries) {
      if ((p.revents & POLLIN) == 0) {
        continue;
      }
      // A buffer of kMaxPacket, so a whole packet fits; on a seqpacket socket a shorter buffer
      // would cut the packet off.
      std::vector<char> buf(qdev::wire::kMaxPacket);
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n >= static_cast<ssize_t>(sizeof(qdev::wire::Header))) {
        qdev::wire::Header h;
        std::memcpy(&h, buf.data(), sizeof h);
        if (h.op == static_cast<std::uint32_t>(qdev::wire::Op::kResult)) {
          return h.error;
        }
      } else if (n <= 0) {
        return -1;
      }
    }
    return -1;
  }

private:
  int fd_ = -1;
  std::uint32_t next_id_ = 1;
};

} // namespace

// First opens node normally as a holder, so the port's settings stay in force. Over a raw
// connection it then opens the port, queues four reads, and sends count writes of kMaxData bytes
// each, never reading a result after the open's.
QueuedWrites queued_writes(pid_t qdhost, const std::string& node, int count) {
  QueuedWrites r;
  r.wanted = count;
  r.request_bytes = qdev::wire::kMaxData;
  // Holds the port's settings (hardware flow control) while the raw connection works.
  const int holder = open_port_node(node, O_RDWR);
  if (holder < 0) {
    r.error = node + ": " + std::strerror(errno);
    return r;
  }
  {
    RawConnection conn(node);
    if (conn.fd() < 0) {
      r.error = node + ": cannot connect: " + std::strerror(errno);
      qdev::close(holder);
      return r;
    }
    using qdev::wire::Op;
    // The only result read on this connection; it checks that the raw open succeeded.
    if (conn.send(Op::kOpen, qdev::wire::kFread | qdev::wire::kFwrite, nullptr, 0) != 1 ||
        conn.result() != 0) {
      r.error = node + ": the raw open failed";
      qdev::close(holder);
      return r;
    }
    // Sent unchecked, and their results are never read.
    for (int i = 0; i < 4; ++i) {
      conn.send(Op::kRead, 1, nullptr, 0);
    }
    r.rss_before_kib = resident_kib(qdhost);
    r.rss_peak_kib = r.rss_before_kib;
    const std::vector<char> payload(qdev::wire::kMaxData, 'q');
    auto last_progress = std::chrono::steady_clock::now();
    constexpr auto kStalled = std::chrono::seconds(3);
    // Each would-block samples qdhost's size and waits up to 100 ms for room. Three seconds with
    // no request sent marks held_off. Example: if qdhost stops taking requests after 200, sent
    // stays 200 and about 3 s later the loop ends.
    while (r.sent < count && !stop_requested()) {
      const int s = conn.send(Op::kWrite, 0, payload.data(), payload.size());
      if (s < 0) {
        r.error = std::string("send: ") + std::strerror(errno);
        break;
      }
      if (s == 1) {
        ++r.sent;
        last_progress = std::chrono::steady_clock::now();
        // Samples only every 16th send while requests flow freely, to limit reads of /proc.
        if (r.sent % 16 == 0) {
          r.rss_peak_kib = std::max(r.rss_peak_kib, resident_kib(qdhost));
        }
        continue;
      }
      r.rss_peak_kib = std::max(r.rss_peak_kib, resident_kib(qdhost));
      if (std::chrono::steady_clock::now() - last_progress > kStalled) {
        r.held_off = true;
        break;
      }
      pollfd p{conn.fd(), POLLOUT, 0};
      ::poll(&p, 1, 100);
    }
    std::this_thread::sleep_for(kSettle);
    r.rss_after_kib = resident_kib(qdhost);
    // The after-sample counts toward the peak too.
    r.rss_peak_kib = std::max(r.rss_peak_kib, r.rss_after_kib);
    // A held-off client is not an error: only a failed send makes ok false.
    r.ok = r.error.empty();
  }
  qdev::close(holder);
  return r;
}

namespace {

// What the flooding process tells the benchmark once its requests are out, or held off.
struct FloodReport {
  // Connections whose open and flag change were both answered with 0.
  int opened = 0;
  long sent = 0;
  bool held_off = false;
  int error = 0;
  // What failed; strncpy keeps at most 95 bytes so it stays NUL-terminated.
  char what[96] = {};
};

// Three writes of 250 KiB, each in requests of the most one carries.
std::vector<std::size_t> flood_requests() {
  // Each 250 KiB (256000-byte) write is split into kMaxData pieces, with only the last possibly
  // shorter; flooding_clients multiplies the total by count for packets_wanted.
  std::vector<std::size_t> sizes;
  for (int w = 0; w < 3; ++w) {
    for (std::size_t left = 250 * 1024; left > 0;) {
      const std::size_t n = std::min(left, qdev::wire::kMaxData);
      sizes.push_back(n);
      left -= n;
    }
  }
  return sizes;
}

// In the child: opens the connections one after the other and queues each one's writes
// as far as its socket takes them, then goes round them all until every request is out
// or none has gone for a while; reports on `report`, and keeps the connections until
// `release` is closed.
void flood(const std::vector<std::string>& nodes, int count, int report, int release) {
  using qdev::wire::Op;
  FloodReport rep;
  const std::vector<std::size_t> sizes = flood_requests();
  const std::vector<char> payload(qdev::wire::kMaxData, 'f');
  std::vector<std::unique_ptr<RawConnection>> conns;
  std::vector<std::size_t> next;
  // Records a failure. An errno of 0 becomes EIO so that rep.error is nonzero, which is what stops
  // the loops.
  auto fail = [&](const std::string& what, int err) {
    rep.error = err != 0 ? err : EIO;
    std::strncpy(rep.what, what.c_str(), sizeof rep.what - 1);
  };
  // Queues what the connection's socket takes now; false when it failed.
  auto push = [&](std::size_t i) {
    while (next[i] < sizes.size()) {
      const int s = conns[i]->send(Op::kWrite, 0, payload.data(), sizes[next[i]]);
      if (s < 0) {
        return false;
      }
      if (s == 0) {
        break;
      }
      ++next[i];
      ++rep.sent;
    }
    return true;
  };
  // Connections are opened and filled one at a time; the first failure stops both this loop and
  // the polling loop below.
  for (int i = 0; i < count && rep.error == 0 && !stop_requested(); ++i) {
    const std::string& node = nodes[static_cast<std::size_t>(i) % nodes.size()];
    auto c = std::make_unique<RawConnection>(node);
    if (c->fd() < 0) {
      fail(node + ": connect", errno);
      break;
    }
    using qdev::wire::kFndelay;
    // The open carries kFndelay, then kSetFlags with 0 clears it. Each step must be answered with
    // 0, else the connection counts as failed.
    if (c->send(Op::kOpen, qdev::wire::kFread | qdev::wire::kFwrite | kFndelay, nullptr, 0) != 1 ||
        c->result() != 0 || c->send(Op::kSetFlags, 0, nullptr, 0) != 1 || c->result() != 0) {
      fail(node + ": open", errno);
      break;
    }
    ++rep.opened;
    conns.push_back(std::move(c));
    next.push_back(0);
    // A failed push sets rep.error, which ends this loop at its next check.
    if (!push(conns.size() - 1)) {
      fail(node + ": send", errno);
    }
  }
  auto last_progress = std::chrono::steady_clock::now();
  constexpr auto kStalled = std::chrono::seconds(3);
  // Round robin: poll only the unfinished connections for room, push each one that is ready, and
  // end when all are done or nothing has gone out for 3 s.
  while (rep.error == 0 && !stop_requested()) {
    std::vector<pollfd> waiting;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < conns.size(); ++i) {
      if (next[i] < sizes.size()) {
        waiting.push_back({conns[i]->fd(), POLLOUT, 0});
        which.push_back(i);
      }
    }
    // Every request of every connection is out.
    if (waiting.empty()) {
      break;
    }
    if (std::chrono::steady_clock::now() - last_progress > kStalled) {
      rep.held_off = true;
      break;
    }
    // A timeout or poll error just goes round again; the stall check ends it if nothing moves.
    if (::poll(waiting.data(), waiting.size(), 100) <= 0) {
      continue;
    }
    const long before = rep.sent;
    for (std::size_t k = 0; k < waiting.size(); ++k) {
      // Any event, including an error or hang-up, triggers a push; a socket in error then fails
      // the send and stops the loops.
      if (waiting[k].revents != 0 && !push(which[k])) {
        fail("send", errno);
        break;
      }
    }
    // Only new requests count as progress, so sockets that are writable but take nothing still end
    // in held_off.
    if (rep.sent != before) {
      last_progress = std::chrono::steady_clock::now();
    }
  }
  (void)!::write(report, &rep, sizeof rep);
  // Keeps the connections, so their queued writes stay in qdhost, until the parent closes
  // release[1].
  char c;
  while (::read(release, &c, 1) < 0 && errno == EINTR) {
  }
}

} // namespace

// Takes the vector by value so it can be sorted. An empty input gives count 0 and zero times.
Latencies summary(std::vector<double> v) {
  Latencies l;
  l.count = static_cast<int>(v.size());
  if (v.empty()) {
    return l;
  }
  std::sort(v.begin(), v.end());
  // Index floor(share × (n − 1)). Example n = 200: median index 99, p99 index floor(197.01) = 197.
  auto at = [&](double share) { return v[static_cast<std::size_t>(share * (v.size() - 1))]; };
  l.median_ms = at(0.5);
  l.p99_ms = at(0.99);
  l.max_ms = v.back();
  return l;
}

pid_t start_flood(const std::vector<std::string>& nodes, int count, int report[2], int release[2]) {
  // The body runs inside fork_client in the child, while the captured references are still in
  // scope.
  return fork_client(report, release, [&] { flood(nodes, count, report[1], release[0]); });
}

// True only when a whole report arrived in time and carried no error; held_off alone is not a
// failure.
bool flood_in_place(int report_fd, std::chrono::seconds limit, std::string& error) {
  FloodReport rep;
  if (!read_full(report_fd, &rep, sizeof rep, limit)) {
    error = "the flooding process did not report";
    return false;
  }
  if (rep.error != 0) {
    error = std::string(rep.what) + ": " + std::strerror(rep.error);
    return false;
  }
  return true;
}

FloodingClients flooding_clients(pid_t qdhost, const std::vector<std::string>& flood_nodes,
                                 const std::string& idle_node, int count,
                                 std::chrono::seconds leave_time) {
  FloodingClients r;
  r.wanted = count;
  r.packets_wanted = static_cast<long>(flood_requests().size()) * count;
  // The flooded ports' settings (hardware flow control, which holds their output, since
  // nothing at the far end raises CTS) are held by these while the clients come and go.
  std::vector<int> holders;
  // Closes every held port with close_dropping_output.
  auto close_all = [&] {
    for (int fd : holders) {
      close_dropping_output(fd);
    }
  };
  std::vector<std::string> held_nodes = flood_nodes;
  // The idle port goes last, so holders.back() is its descriptor.
  held_nodes.push_back(idle_node); // last: the port the status requests go to
  for (const std::string& node : held_nodes) {
    const int fd = open_port_node(node, O_RDWR);
    if (fd < 0) {
      r.error = node + ": " + std::strerror(errno);
      close_all();
      return r;
    }
    holders.push_back(fd);
  }
  const int idle = holders.back();
  // A status request's round trip in milliseconds, or a negative value.
  auto status = [&] {
    const auto start = std::chrono::steady_clock::now();
    if (!port_status(idle)) {
      return -1.0;
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
  };
  // The same pace as during the flood, so that the two compare.
  constexpr auto kPace = std::chrono::milliseconds(10);
  std::vector<double> times;
  // Two seconds of status requests at the flood's pace, taken before any client exists, as the
  // baseline.
  for (const auto end = std::chrono::steady_clock::now() + 2 * kSettle;
       std::chrono::steady_clock::now() < end;) {
    times.push_back(status());
    std::this_thread::sleep_for(kPace);
  }
  r.status_before = summary(std::move(times));
  times.clear();
  r.rss_before_kib = resident_kib(qdhost);
  r.rss_peak_kib = r.rss_before_kib;

  int report[2], release[2];
  if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) {
    r.error = std::string("pipe: ") + std::strerror(errno);
    close_all();
    return r;
  }
  // When it exits, its connections end with it: the program is gone.
  const pid_t pid =
      fork_client(report, release, [&] { flood(flood_nodes, count, report[1], release[0]); });
  // With no child, the sampling loop below is skipped and the error stands.
  if (pid < 0) {
    r.error = std::string("fork: ") + std::strerror(errno);
  }
  // Until the clients report: the status request, again and again, and qdhost's size.
  FloodReport rep;
  bool reported = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  // Each round times one status request, samples qdhost's size, then waits up to one pace step for
  // the report.
  while (pid > 0 && !reported && std::chrono::steady_clock::now() < until && !stop_requested()) {
    const double ms = status();
    if (ms < 0) {
      r.error = idle_node + ": the status request failed: " + std::strerror(errno);
      break;
    }
    times.push_back(ms);
    r.rss_peak_kib = std::max(r.rss_peak_kib, resident_kib(qdhost));
    pollfd p{report[0], POLLIN, 0};
    // A readable report pipe is read in full within 1 s; a child that exited without reporting
    // makes read_full fail here.
    if (::poll(&p, 1, static_cast<int>(kPace.count())) == 1) {
      reported = read_full(report[0], &rep, sizeof rep, std::chrono::seconds(1));
      if (!reported) {
        r.error = "the flooding process did not report (it runs as user 65534 under root: can "
                  "it reach the device directory?)";
        break;
      }
    }
  }
  // The time ran out or a stop was asked for before any report.
  if (pid > 0 && r.error.empty() && !reported) {
    r.error = "the flooding process did not report in time";
  }
  if (reported) {
    r.opened = rep.opened;
    r.packets_sent = rep.sent;
    r.held_off = rep.held_off;
    if (rep.error != 0) {
      r.error = std::string(rep.what) + ": " + std::strerror(rep.error);
    }
    // Held: a little longer, to see that nothing more grows.
    const auto held_until = std::chrono::steady_clock::now() + kSettle;
    while (std::chrono::steady_clock::now() < held_until) {
      const double ms = status();
      // Failed status requests in this held window are dropped rather than ending the run.
      if (ms >= 0) {
        times.push_back(ms);
      }
      r.rss_peak_kib = std::max(r.rss_peak_kib, resident_kib(qdhost));
      std::this_thread::sleep_for(kPace);
    }
  }
  ::close(release[1]);
  ::close(report[0]);
  // After release[1] is closed, the child's connections end as it exits; a nonzero status after an
  // otherwise good run becomes the error.
  if (pid > 0) {
    const Ended e = wait_child(pid, std::chrono::seconds(60));
    if (r.error.empty() && e.status != 0) {
      r.error = "the flooding process ended with status " + std::to_string(e.status);
    }
  }
  // These times cover both the flood and the held window.
  r.status = summary(std::move(times));
  // Their closes wait out the drain bound, then qdhost gives back what they held.
  std::this_thread::sleep_for(leave_time);
  r.rss_after_kib = resident_kib(qdhost);
  // The flooded ports are let go only after the after-sample.
  close_all();
  r.ok = r.error.empty();
  return r;
}

namespace {

// Counts newline characters, one per line of /proc/PID/maps; -1 when the file cannot be opened.
long mapping_count(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  if (!in) {
    return -1;
  }
  return static_cast<long>(
      std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

// calls counts reads sent plus refused opens; refused counts both those opens and reads answered
// with EAGAIN.
struct BlockedReport {
  int opened = 0;
  long calls = 0;
  long refused = 0;
  int error = 0;
  char what[96] = {};
};

// In the child: the connections and their reads, then the results that came at once (the
// refused ones); reports, and keeps the connections until `release` is closed.
void block(const std::vector<std::string>& nodes, int count, int report, int release) {
  using qdev::wire::Op;
  constexpr int kReads = 4;
  BlockedReport rep;
  std::vector<std::unique_ptr<RawConnection>> conns;
  for (int i = 0; i < count && !stop_requested(); ++i) {
    const std::string& node = nodes[static_cast<std::size_t>(i) % nodes.size()];
    auto c = std::make_unique<RawConnection>(node);
    // A failed connect keeps its errno. A send that does not go out leaves err at 0, so that step
    // is skipped.
    int err = c->fd() < 0 ? errno : 0;
    if (err == 0 &&
        c->send(Op::kOpen, qdev::wire::kFread | qdev::wire::kFwrite | qdev::wire::kFndelay, nullptr,
                0) == 1) {
      // The result's errno, or -1 when no result came.
      err = c->result();
    }
    if (err == 0 && c->send(Op::kSetFlags, 0, nullptr, 0) == 1) {
      err = c->result();
    }
    if (err == EAGAIN) { // the open itself, past the share
      ++rep.calls;
      ++rep.refused;
      continue;
    }
    // -1 (no answer) becomes EIO so the report shows an error.
    if (err != 0) {
      rep.error = err > 0 ? err : EIO;
      std::strncpy(rep.what, node.c_str(), sizeof rep.what - 1);
      break;
    }
    ++rep.opened;
    for (int k = 0; k < kReads; ++k) {
      // Only reads that went out are counted.
      rep.calls += c->send(Op::kRead, 1, nullptr, 0) == 1 ? 1 : 0;
    }
    conns.push_back(std::move(c));
  }
  // After a settle pause, drains without blocking every packet already waiting on each connection;
  // results with EAGAIN are reads refused at once. The loop ends on would-block or a short packet.
  std::this_thread::sleep_for(kSettle);
  std::vector<char> buf(qdev::wire::kMaxPacket);
  for (const auto& c : conns) {
    ssize_t n;
    while ((n = ::recv(c->fd(), buf.data(), buf.size(), MSG_DONTWAIT)) >=
           static_cast<ssize_t>(sizeof(qdev::wire::Header))) {
      qdev::wire::Header h;
      std::memcpy(&h, buf.data(), sizeof h);
      // The comparison adds 1 or 0.
      rep.refused += h.op == static_cast<std::uint32_t>(Op::kResult) && h.error == EAGAIN;
    }
  }
  (void)!::write(report, &rep, sizeof rep);
  char c;
  while (::read(release, &c, 1) < 0 && errno == EINTR) {
  }
}

} // namespace

// Samples qdhost's size and mapping count about every 50 ms until the child reports, to catch the
// peak while its reads wait.
BlockedCalls blocked_calls(pid_t qdhost, const std::vector<std::string>& nodes, int count,
                           std::chrono::seconds leave_time) {
  BlockedCalls r;
  r.wanted = count;
  r.rss_before_kib = resident_kib(qdhost);
  r.maps_before = mapping_count(qdhost);
  r.rss_peak_kib = r.rss_before_kib;
  r.maps_peak = r.maps_before;
  int report[2], release[2];
  if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) {
    r.error = std::string("pipe: ") + std::strerror(errno);
    return r;
  }
  const pid_t pid =
      fork_client(report, release, [&] { block(nodes, count, report[1], release[0]); });
  BlockedReport rep;
  bool reported = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (pid > 0 && !reported && std::chrono::steady_clock::now() < until && !stop_requested()) {
    r.rss_peak_kib = std::max(r.rss_peak_kib, resident_kib(qdhost));
    r.maps_peak = std::max(r.maps_peak, mapping_count(qdhost));
    pollfd p{report[0], POLLIN, 0};
    // The loop ends after any readable report, whether or not it arrived in full.
    if (::poll(&p, 1, 50) == 1) {
      reported = read_full(report[0], &rep, sizeof rep, std::chrono::seconds(1));
      break;
    }
  }
  if (pid < 0) {
    r.error = std::string("fork: ") + std::strerror(errno);
  } else if (!reported) {
    r.error = "the blocking process did not report (it runs as user 65534 under root: can it "
              "reach the device directory?)";
  } else {
    r.opened = rep.opened;
    r.calls = rep.calls;
    r.refused = rep.refused;
    if (rep.error != 0) {
      r.error = std::string(rep.what) + ": " + std::strerror(rep.error);
    }
    // One more peak sample once all the calls are in place.
    r.rss_peak_kib = std::max(r.rss_peak_kib, resident_kib(qdhost));
    r.maps_peak = std::max(r.maps_peak, mapping_count(qdhost));
  }
  ::close(release[1]);
  ::close(report[0]);
  if (pid > 0) {
    const Ended e = wait_child(pid, std::chrono::seconds(60));
    if (r.error.empty() && e.status != 0) {
      r.error = "the blocking process ended with status " + std::to_string(e.status);
    }
  }
  // Their reads end with a signal, their closes wait out the drain bound, and qdhost gives
  // back what they took.
  std::this_thread::sleep_for(leave_time);
  r.rss_after_kib = resident_kib(qdhost);
  r.maps_after = mapping_count(qdhost);
  r.ok = r.error.empty();
  return r;
}

} // namespace qdbench
