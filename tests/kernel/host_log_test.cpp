// The host log, buffered: saying a message never waits for the reader; what does not fit is
// dropped and counted, and the count is said once there is room again; a write the system
// holds keeps only the log's own writer.
#include "kemu/host_log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>

namespace {

TEST(HostLog, AReaderThatStopsCostsMessagesNeverAWait) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  kemu::buffer_log(fds[1], "test", 4096);
  // Nobody reads: the pipe fills, then the buffer. Its own writer keeps trying.
  const std::string line = std::string(99, 'x') + "\n";
  constexpr std::uint64_t kLines = 2000;
  for (std::uint64_t i = 0; i < kLines; ++i) {
    kemu::log_text(line);
    kemu::write_log();
  }
  const std::uint64_t dropped = kemu::log_dropped();
  EXPECT_GT(dropped, 0u);
  // The reader comes back: whole lines, as many as were kept, then the count.
  std::string got;
  for (int i = 0; i < 1000; ++i) {
    const bool more = kemu::write_log();
    char buf[8192];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
    } else if (!more) {
      break;
    }
  }
  const std::string note =
      "test: " + std::to_string(dropped) + " messages dropped: nobody read them in time\n";
  ASSERT_GE(got.size(), note.size());
  EXPECT_EQ(got.substr(got.size() - note.size()), note);
  const std::string kept = got.substr(0, got.size() - note.size());
  EXPECT_EQ(kept.size(), (kLines - dropped) * line.size());
  EXPECT_EQ(kept.find_first_not_of(line), std::string::npos) << "lines are kept whole";
  kemu::direct_log();
  ::close(fds[0]);
  ::close(fds[1]);
}

// The descriptor takes part of the buffer, then messages that need the room it freed move
// what waits to the front: every message still goes out once, whole and in order.
TEST(HostLog, MakingRoomKeepsWhatWaitsWhole) {
  kemu::buffer_log(-1, "test", 1000);
  auto room = std::make_shared<std::size_t>(250);
  auto got = std::make_shared<std::string>();
  kemu::inject_log_write([room, got](const char* p, std::size_t n) -> ssize_t {
    n = std::min(n, *room);
    if (n == 0) {
      errno = EAGAIN;
      return -1;
    }
    *room -= n;
    got->append(p, n);
    return static_cast<ssize_t>(n);
  });
  std::string said;
  const auto say = [&](int i) {
    std::string line = "message " + std::to_string(i) + " ";
    line.resize(99, '.');
    line += '\n';
    kemu::log_text(line);
    said += line;
  };
  for (int i = 0; i < 10; ++i) {
    say(i); // the buffer is full
  }
  EXPECT_TRUE(kemu::write_log()) << "the descriptor took only part";
  for (int i = 10; i < 12; ++i) {
    say(i); // fits only once what went is let go
  }
  *room = said.size();
  EXPECT_FALSE(kemu::write_log());
  EXPECT_EQ(*got, said);
  EXPECT_EQ(kemu::log_dropped(), 0u);
  kemu::inject_log_write(nullptr);
  kemu::direct_log();
}

// Each message wakes the writer, the one after a write-out too.
TEST(HostLog, EveryMessageMakesTheReadyDescriptorReadable) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  kemu::buffer_log(fds[1], "test");
  const auto ready = [] {
    pollfd pf{kemu::log_ready_fd(), POLLIN, 0};
    return ::poll(&pf, 1, 0) == 1;
  };
  for (const char* line : {"one\n", "two\n"}) {
    SCOPED_TRACE(line);
    kemu::log_text(line);
    EXPECT_TRUE(ready());
    EXPECT_FALSE(kemu::write_log());
    EXPECT_FALSE(ready()) << "written: nothing waits";
  }
  char buf[16] = {};
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), 8);
  EXPECT_STREQ(buf, "one\ntwo\n");
  kemu::direct_log();
  ::close(fds[0]);
  ::close(fds[1]);
}

// Standard error on a file system that stops taking writes: the end of the log waits no longer
// than it is told, and the writer, let go later, still writes what it held.
TEST(HostLog, AWriteTheSystemHoldsKeepsNobodyAtTheEnd) {
  constexpr auto kLimit = std::chrono::seconds(20);
  struct Held {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
    std::string got;
  };
  auto held = std::make_shared<Held>();
  const auto let_go = [&] {
    std::lock_guard lk(held->mu);
    held->open = true;
    held->cv.notify_all();
  };
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  kemu::buffer_log(fds[1], "test");
  kemu::inject_log_write([held](const char* p, std::size_t n) {
    std::unique_lock lk(held->mu);
    held->entered = true;
    held->cv.notify_all();
    held->cv.wait(lk, [&] { return held->open; });
    held->got.append(p, n);
    held->cv.notify_all();
    return static_cast<ssize_t>(n);
  });
  kemu::start_log_writer();
  kemu::log_text("held\n");
  {
    std::unique_lock lk(held->mu);
    ASSERT_TRUE(held->cv.wait_for(lk, kLimit, [&] { return held->entered; }));
  }
  kemu::log_text("after\n");
  auto ended = std::async(std::launch::async, [] { return kemu::end_log_writer(10); });
  const bool in_time = ended.wait_for(kLimit) == std::future_status::ready;
  let_go();
  EXPECT_TRUE(in_time) << "the end waited for a held write";
  EXPECT_FALSE(ended.get()) << "not everything went";
  {
    std::unique_lock lk(held->mu);
    EXPECT_TRUE(held->cv.wait_for(lk, kLimit, [&] { return held->got == "held\nafter\n"; }))
        << held->got;
  }
  kemu::inject_log_write(nullptr);
  kemu::direct_log();
  ::close(fds[0]);
  ::close(fds[1]);
}

} // namespace
