// What clients cannot make the server do: grow with the requests one of them, or all of them
// together, queue, hold a host thread while they wait in the kernel, or spin when no more of
// them can be taken in.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "raw_client.h"
#include "served.h"

#include "connection.h"
#include "kemu/kernel.h"
#include "qdev/wire.h"
#include "qdhost/loop_codes.h"
#include "qdhost/node_server.h"
#include "qdtest/child_wait.h"

namespace {

namespace loop = qdhost::loop;
namespace wire = qdev::wire;
using hosttest::RawClient;

// The bound a connection's held requests and replies may reach: the server's, plus the one
// packet that takes it past.
constexpr std::size_t kHeldBound = 256 * 1024 + wire::kMaxPacket;
// Requests read and not yet answered, past which the server reads no more.
constexpr std::uint32_t kHeldRequests = 16;

std::size_t host_threads() {
  return qdtest::dir_entries("/proc/self/task").size();
}

class ClientBounds : public hosttest::Served {
protected:
  qdhost::NodeServerStats stats() const { return server_->stats(); }
  std::string echo() const { return node(loop::kEchoNode); }
};

TEST_F(ClientBounds, AClientQueueingWithoutEndIsNoLongerReadAndHoldsNoMore) {
  RawClient c(echo());
  ASSERT_TRUE(c.connect());
  ASSERT_TRUE(c.open());
  // Reads that wait take every place in the kernel; the writes behind them queue, until the
  // server stops reading the socket and it fills.
  for (std::uint32_t id = 2; id < 6; ++id) {
    ASSERT_TRUE(c.send(wire::Op::kRead, id, 1));
  }
  ASSERT_TRUE(await([&] { return calls() == 4; }, "the reads to wait"));
  std::uint32_t sent = 0;
  while (sent < 1000 && c.send(wire::Op::kWrite, 6 + sent, 0, wire::kMaxData, MSG_DONTWAIT)) {
    ++sent;
  }
  ASSERT_LT(sent, 1000u) << "the socket kept taking requests";
  ASSERT_TRUE(await([&] { return stats().paused == 1; }, "the server to stop reading"));
  EXPECT_LE(stats().held_peak, kHeldBound);
  EXPECT_GE(stats().held_peak, 256u * 1024) << "held up to its bound";
  c.close();
  EXPECT_TRUE(await([&] { return connections() == 0 && calls() == 0; }, "the connection's end"));
  EXPECT_EQ(stats().paused, 0u);
}

// Small requests reach the count bound long before the byte bound.
TEST_F(ClientBounds, SixteenUnansweredRequestsStopTheReading) {
  RawClient c(echo());
  ASSERT_TRUE(c.connect());
  ASSERT_TRUE(c.open());
  for (std::uint32_t id = 2; id < 2 + kHeldRequests; ++id) {
    ASSERT_TRUE(c.send(wire::Op::kRead, id, 1)); // nothing to read: each waits
  }
  EXPECT_TRUE(await([&] { return stats().paused == 1; }, "the server to stop reading"));
  c.close();
  EXPECT_TRUE(await([&] { return connections() == 0 && calls() == 0; }, "the connection's end"));
}

// Replies are given back once sent: a client moving more than its bound through writes and
// reads goes on being read.
TEST_F(ClientBounds, WriteAndReadPairsPastTheBoundGoOn) {
  RawClient c(echo());
  ASSERT_TRUE(c.connect());
  ASSERT_TRUE(c.open());
  std::uint32_t id = 2;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(c.send(wire::Op::kWrite, id++, 0, wire::kMaxData));
    ASSERT_EQ(c.result().a, static_cast<std::int64_t>(wire::kMaxData));
    for (std::size_t got = 0; got < wire::kMaxData;) {
      ASSERT_TRUE(c.send(wire::Op::kRead, id++, wire::kMaxData));
      const wire::Header h = c.result();
      ASSERT_GT(h.a, 0) << "after " << i << " pairs";
      got += static_cast<std::size_t>(h.a);
    }
  }
}

TEST_F(ClientBounds, ClientsWaitingInTheKernelHoldNoHostThread) {
  const std::size_t before = host_threads();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::uint32_t i = 0; i < 32; ++i) {
    auto& c = clients.emplace_back(std::make_unique<RawClient>(echo()));
    ASSERT_TRUE(c->connect());
    ASSERT_TRUE(c->open());
    ASSERT_TRUE(c->send(wire::Op::kRead, 2, 1)); // nothing to read: it waits
  }
  ASSERT_TRUE(await([&] { return calls() == clients.size(); }, "every read to wait"));
  EXPECT_EQ(host_threads(), before);
  clients.clear();
  EXPECT_TRUE(await([&] { return connections() == 0; }, "the connections' end"));
}

// Requests kept for reuse lie among the pages the load took: once the load has halved, or
// nothing is left of it, they go with the rest of its memory.
TEST(ServerMemory, RequestsKeptForReuseGoWithTheLoad) {
  struct Case {
    std::size_t peak, now;
    bool kept;
  };
  const Case cases[] = {{4 << 20, 3 << 20, true}, {4 << 20, 1 << 20, false}, {64 << 10, 0, false}};
  kemu::Kernel k;
  for (const Case& c : cases) {
    qdhost::ServerState s(k, 0, 1 << 20);
    s.buffered = c.peak;
    s.load_rose();
    std::vector<qdhost::Request*> used;
    for (int i = 0; i < 8; ++i) {
      used.push_back(s.take_request(nullptr));
    }
    for (qdhost::Request* r : used) {
      s.give_request(r);
    }
    s.buffered = c.now;
    s.load_fell();
    EXPECT_EQ(s.free_count != 0, c.kept) << c.peak << " bytes, then " << c.now;
  }
}

// A second server on the same kernel, with its own limit and a log the test reads.
class Limited : public hosttest::Served {
protected:
  void serve(std::size_t max_connections, std::size_t max_buffered = qdhost::kDefaultMaxBuffered,
             std::size_t max_calls = 0) {
    qdhost::NodeServerOptions o{other_.path()};
    o.max_connections = max_connections;
    o.max_buffered = max_buffered;
    o.user_of = [this](int) { return user_.load(); };
    o.max_calls = max_calls;
    o.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lk(mu_);
      log_.push_back(line);
    };
    limited_ = std::make_unique<qdhost::NodeServer>(*kernel_, *ddi_, o);
    ASSERT_EQ(limited_->start(), 0) << limited_->error();
  }
  void TearDown() override {
    limited_.reset();
    Served::TearDown();
  }
  std::vector<std::string> log() {
    std::lock_guard<std::mutex> lk(mu_);
    return log_;
  }
  std::string echo() const { return other_ / loop::kEchoNode; }
  bool wait(const std::function<bool()>& pred) {
    return limited_->wait_for(pred, hosttest::kLimit);
  }
  // A refused client's socket ends without an answer.
  static bool refused(RawClient& c) {
    c.send(wire::Op::kStat, 1);
    return c.result().op == 0;
  }
  // Opens, has reads wait in every place in the kernel, then sends writes of the largest
  // size (held behind them) until its socket takes no more, or just one small one.
  static void open_and_queue(RawClient& c, bool flood) {
    ASSERT_TRUE(c.connect());
    ASSERT_TRUE(c.open());
    for (std::uint32_t id = 2; id < 6; ++id) {
      ASSERT_TRUE(c.send(wire::Op::kRead, id, 1));
    }
    if (!flood) {
      ASSERT_TRUE(c.send(wire::Op::kWrite, 6, 0, 1024));
      return;
    }
    for (std::uint32_t id = 6;
         id < 1000 && c.send(wire::Op::kWrite, id, 0, wire::kMaxData, MSG_DONTWAIT);) {
      ++id;
    }
  }
  // Whose the clients connected from now on are (each waited for till served).
  void as_user(uid_t uid) { user_ = uid; }
  // The lines of the log, and the messages they left out.
  std::size_t told() {
    std::size_t n = 0;
    for (const std::string& line : log()) {
      ++n;
      const std::size_t at = line.find(" more such messages left out)");
      if (at != std::string::npos) {
        n += std::stoul(line.substr(line.rfind('(', at) + 1));
      }
    }
    return n;
  }
  static bool served(RawClient& c) {
    return c.send(wire::Op::kStat, 1) &&
           c.result().op == static_cast<std::uint32_t>(wire::Op::kResult);
  }

  hosttest::TempDir other_;
  std::atomic<uid_t> user_{1000};
  std::unique_ptr<qdhost::NodeServer> limited_;
  std::mutex mu_;
  std::vector<std::string> log_;
};

TEST_F(Limited, PastTheConnectionLimitNewClientsAreRefusedUntilOneLeaves) {
  serve(2);
  RawClient a(echo()), b(echo()), c(echo()), d(echo()), e(echo());
  ASSERT_TRUE(a.connect() && b.connect());
  ASSERT_TRUE(wait([&] { return limited_->connection_count() == 2; }));
  ASSERT_TRUE(c.connect() && d.connect());
  EXPECT_TRUE(refused(c));
  EXPECT_TRUE(refused(d));
  EXPECT_EQ(limited_->stats().refused, 2u);
  ASSERT_EQ(log().size(), 1u) << "said once";
  EXPECT_NE(log()[0].find("connection limit (2)"), std::string::npos) << log()[0];
  EXPECT_TRUE(served(a));
  a.close();
  ASSERT_TRUE(wait([&] { return limited_->connection_count() == 1; }));
  ASSERT_TRUE(e.connect());
  EXPECT_TRUE(served(e));
}

// While the process has no descriptor left, a client that connects is refused at once: the
// listener does not stay readable (which would spin the CPU thread), and once descriptors
// are free again clients are served.
TEST_F(Limited, OutOfDescriptorsNewClientsAreRefusedWithoutASpin) {
  serve(100);
  // One client served first, and kept (a connection that ended could free its descriptor
  // at any moment below): the sanitizers' type check needs a descriptor of its own the
  // first time it meets the server's types, and none is left below.
  RawClient first(echo());
  ASSERT_TRUE(first.connect());
  ASSERT_TRUE(served(first));
  constexpr int kClients = 3;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(echo()));
  }
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  for (const std::string& name : qdtest::dir_entries("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(name));
  }
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(highest) + 16;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::dup(0)) >= 0;) {
    fillers.push_back(fd);
  }
  const auto wakeups = limited_->stats().wakeups;
  bool all_refused = true;
  for (auto& c : clients) {
    all_refused = c->connect() && refused(*c) && all_refused;
  }
  const auto woken = limited_->stats().wakeups - wakeups;
  for (int fd : fillers) {
    ::close(fd);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(all_refused);
  EXPECT_LE(woken, 2u * kClients) << "a wake-up or two per client, not a spin";
  EXPECT_EQ(limited_->stats().refused, static_cast<std::uint64_t>(kClients));
  ASSERT_EQ(log().size(), 1u) << "said once";
  EXPECT_NE(log()[0].find(std::strerror(EMFILE)), std::string::npos) << log()[0];
  RawClient after(echo());
  ASSERT_TRUE(after.connect());
  EXPECT_TRUE(served(after));
}

// Together, flooding clients hold the budget and no more than the request that crossed it;
// meanwhile a new client, which holds nothing, is served, and once a flooder leaves, one
// held for the budget is read again.
TEST_F(Limited, FloodingClientsTogetherHoldNoMoreThanTheBudget) {
  constexpr std::size_t kBudget = 256 * 1024;
  constexpr std::size_t kFlooders = 4;
  serve(100, kBudget);
  std::vector<std::unique_ptr<RawClient>> flooders;
  for (std::size_t i = 0; i < kFlooders; ++i) {
    flooders.push_back(std::make_unique<RawClient>(echo()));
    ASSERT_NO_FATAL_FAILURE(open_and_queue(*flooders.back(), true));
    ASSERT_TRUE(wait([&] { return limited_->stats().paused == i + 1; }));
  }
  EXPECT_LE(limited_->stats().buffered_peak, kBudget + wire::kMaxData);
  RawClient fresh(other_ / loop::kCtlNode);
  ASSERT_TRUE(fresh.connect());
  EXPECT_TRUE(fresh.open());
  flooders.front().reset();
  EXPECT_TRUE(wait([&] {
    const qdhost::NodeServerStats s = limited_->stats();
    return s.connections == kFlooders && s.buffered >= kBudget;
  })) << "a held client is read again";
}

// Held for the budget, a client still has the interrupt a signal sends taken: its calls
// waiting in the kernel end.
TEST_F(Limited, ASignalReachesTheCallsOfAClientHeldForTheBudget) {
  serve(100, 64 * 1024);
  RawClient flooder(echo()), c(echo());
  ASSERT_NO_FATAL_FAILURE(open_and_queue(flooder, true));
  ASSERT_TRUE(wait([&] { return limited_->stats().paused == 1; }));
  // A small write, read past the budget since it holds nothing till then.
  ASSERT_NO_FATAL_FAILURE(open_and_queue(c, false));
  ASSERT_TRUE(wait([&] { return limited_->stats().paused == 2; }));
  ASSERT_TRUE(c.send(wire::Op::kInterrupt, 0, 2));
  const wire::Header h = c.result();
  EXPECT_EQ(h.op, static_cast<std::uint32_t>(wire::Op::kResult));
  EXPECT_EQ(h.error, EINTR);
}

// Each user's clients together hold that user's share: the budget halves between two users
// flooding. A third user's large write is read at once all the same.
TEST_F(Limited, EachUserHoldsItsShareAndAnotherUsersWriteIsReadAtOnce) {
  constexpr std::size_t kBudget = 512 * 1024;
  serve(100, kBudget);
  std::vector<std::unique_ptr<RawClient>> flooders;
  for (const uid_t uid : {1001, 1001, 1002, 1002}) {
    as_user(uid);
    flooders.push_back(std::make_unique<RawClient>(echo()));
    ASSERT_NO_FATAL_FAILURE(open_and_queue(*flooders.back(), true));
    ASSERT_TRUE(wait([&] { return limited_->stats().paused == flooders.size(); }));
  }
  // The first user its whole budget, the second half of it.
  const std::size_t held = limited_->stats().buffered;
  EXPECT_GE(held, kBudget + kBudget / 2);
  EXPECT_LE(held, kBudget + kBudget / 2 + wire::kMaxData);
  as_user(1003);
  RawClient c(echo());
  ASSERT_TRUE(c.connect());
  ASSERT_TRUE(c.open());
  ASSERT_TRUE(c.send(wire::Op::kWrite, 2, 0, wire::kMaxData));
  const wire::Header h = c.result();
  EXPECT_EQ(h.error, 0);
  EXPECT_EQ(h.a, static_cast<std::int64_t>(wire::kMaxData));
}

// With no budget at all, a user that holds nothing is still read, a packet at a time.
TEST_F(Limited, WithoutABudgetAUserHoldingNothingIsRead) {
  serve(100, 0);
  RawClient c(echo());
  ASSERT_TRUE(c.connect());
  ASSERT_TRUE(c.open());
  for (std::uint32_t id = 2; id < 4; ++id) {
    ASSERT_TRUE(c.send(wire::Op::kWrite, id, 0, wire::kMaxData));
    EXPECT_EQ(c.result().a, static_cast<std::int64_t>(wire::kMaxData));
  }
}

// A client held behind its own write (its user past its share) still has its signals taken:
// one for a call running in the kernel, and one for the write itself, which ends unread.
TEST_F(Limited, ASignalEndsCallsWhateverWaitsBeforeItsInterrupt) {
  serve(100, 64 * 1024);
  RawClient flooder(echo()), c(echo());
  ASSERT_NO_FATAL_FAILURE(open_and_queue(flooder, true));
  ASSERT_TRUE(wait([&] { return limited_->stats().paused == 1; }));
  ASSERT_NO_FATAL_FAILURE(open_and_queue(c, false)); // reads 2-5 wait, the write 6 behind
  ASSERT_TRUE(c.send(wire::Op::kWrite, 7, 0, wire::kMaxData));
  ASSERT_TRUE(wait([&] { return limited_->stats().paused == 2; }));
  // The write's first: once the reads end, the client may be read again, and a write read
  // before its signal came would rightly run.
  ASSERT_TRUE(c.send(wire::Op::kInterrupt, 0, 7));
  ASSERT_TRUE(c.send(wire::Op::kInterrupt, 0, 2)); // reaches every call running
  std::map<std::uint32_t, int> errors;             // the write 6 was not interrupted: it runs after
  for (int i = 0; i < 6; ++i) {
    const wire::Header h = c.result();
    ASSERT_EQ(h.op, static_cast<std::uint32_t>(wire::Op::kResult));
    errors[h.id] = h.error;
  }
  const std::map<std::uint32_t, int> expected{{2, EINTR}, {3, EINTR}, {4, EINTR},
                                              {5, EINTR}, {6, 0},     {7, EINTR}};
  EXPECT_EQ(errors, expected);
}

// A non-blocking write its user's share cannot take ends at once, as one the stream's flow
// control cannot take: the flags from the open or set later.
TEST_F(Limited, ANonBlockingWritePastTheShareEndsAtOnce) {
  serve(100, 64 * 1024);
  RawClient flooder(echo());
  ASSERT_NO_FATAL_FAILURE(open_and_queue(flooder, true));
  ASSERT_TRUE(wait([&] { return limited_->stats().paused == 1; }));
  struct Case {
    const char* what;
    std::int64_t open_flags;
    std::int64_t set_flags; // 0: none set
    int error;
    std::int64_t a;
  };
  const Case cases[] = {
      {"FNONBLOCK at the open", wire::kFnonblock, 0, EAGAIN, -1},
      {"FNDELAY at the open", wire::kFndelay, 0, 0, 0},
      {"FNONBLOCK set", 0, wire::kFnonblock, EAGAIN, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    RawClient c(echo());
    ASSERT_TRUE(c.connect());
    ASSERT_TRUE(c.send(wire::Op::kOpen, 1, wire::kFread | wire::kFwrite | k.open_flags));
    ASSERT_EQ(c.result().error, 0);
    if (k.set_flags != 0) {
      ASSERT_TRUE(c.send(wire::Op::kSetFlags, 2, k.set_flags));
      ASSERT_EQ(c.result().error, 0);
    }
    ASSERT_TRUE(c.send(wire::Op::kWrite, 3, 0, wire::kMaxData));
    const wire::Header h = c.result();
    EXPECT_EQ(h.error, k.error);
    EXPECT_EQ(h.a, k.a);
  }
}

// A client that connects and leaves again and again cannot make the server log at will;
// what is left out is counted in the next line.
TEST_F(Limited, RefusalsAreToldAtMostOnceASecond) {
  serve(1);
  const auto cycle = [&] {
    RawClient a(echo()), b(echo());
    ASSERT_TRUE(a.connect());
    ASSERT_TRUE(wait([&] { return limited_->connection_count() == 1; }));
    ASSERT_TRUE(b.connect());
    ASSERT_TRUE(refused(b));
    a.close();
    ASSERT_TRUE(wait([&] { return limited_->connection_count() == 0; }));
  };
  constexpr std::size_t kCycles = 40;
  const clock_t from = kernel_->lbolt();
  for (std::size_t i = 0; i < kCycles; ++i) {
    cycle();
  }
  const auto seconds = static_cast<std::size_t>((kernel_->lbolt() - from) / hz);
  EXPECT_LE(log().size(), 1 + seconds) << "in " << seconds << " s of the kernel's clock";
  // A second later the next one is told, with the count of those not told since the last.
  EXPECT_FALSE(kernel_->run_until([] { return false; }, hz));
  cycle();
  EXPECT_EQ(told(), kCycles + 1);
  EXPECT_EQ(limited_->stats().refused, kCycles + 1);
}

// Past its user's share of the calls in the kernel (a lone user's is half the bound), a call
// is answered EAGAIN at once, and told in the log; once a call ends, its place is taken again.
TEST_F(Limited, ACallPastItsUsersShareIsRefusedWithEagain) {
  serve(100, qdhost::kDefaultMaxBuffered, 2);
  RawClient c(echo());
  ASSERT_TRUE(c.connect());
  ASSERT_TRUE(c.open());
  ASSERT_TRUE(c.send(wire::Op::kRead, 2, 1)); // nothing to read: it waits
  ASSERT_TRUE(wait([&] { return limited_->calls_in_progress() == 1; }));
  const auto refused = [&](std::uint32_t id) {
    const wire::Header h = c.send(wire::Op::kRead, id, 1) ? c.result() : wire::Header{};
    return h.id == id && h.error == EAGAIN;
  };
  EXPECT_TRUE(refused(3));
  EXPECT_TRUE(refused(4));
  EXPECT_FALSE(kernel_->run_until([] { return false; }, hz)); // the next is told, with a count
  EXPECT_TRUE(refused(5));
  EXPECT_EQ(limited_->stats().calls_refused, 3u);
  EXPECT_EQ(told(), 3u);
  ASSERT_FALSE(log().empty());
  EXPECT_NE(log()[0].find("share (1 of 2)"), std::string::npos) << log()[0];
  ASSERT_TRUE(c.send(wire::Op::kInterrupt, 0, 2));
  EXPECT_EQ(c.result().error, EINTR);
  ASSERT_TRUE(c.send(wire::Op::kRead, 6, 1));
  EXPECT_TRUE(wait([&] { return limited_->calls_in_progress() == 1; })) << "let in again";
}

// A call the kernel has no stack for is refused the same way; a close waits for one, since
// its stream would otherwise stay open.
TEST_F(Limited, ACallWithoutAStackIsRefusedAndACloseWaitsForOne) {
  serve(100);
  RawClient c(echo());
  ASSERT_TRUE(c.connect());
  ASSERT_TRUE(c.open());
  kemu::Kernel::fail_stack_nth(1);
  ASSERT_TRUE(c.send(wire::Op::kRead, 2, 1));
  EXPECT_EQ(c.result().error, EAGAIN);
  EXPECT_EQ(limited_->stats().calls_refused, 1u);
  kemu::Kernel::fail_stack_nth(1);
  ASSERT_TRUE(c.send(wire::Op::kClose, 3));
  const wire::Header h = c.result();
  EXPECT_EQ(h.id, 3u);
  EXPECT_EQ(h.error, 0);
  EXPECT_EQ(limited_->stats().calls_refused, 1u);
}

} // namespace
