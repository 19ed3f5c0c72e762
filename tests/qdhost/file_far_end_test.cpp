// A file as the far end of a port: opened only where no other user can redirect it; on a
// FIFO nobody reads or a disk that is slow, the port's output is held until the file takes
// more, and nothing is lost; a write the system holds keeps nobody at the stop.
#include "qdhost/file_far_end.h"

// Before <fcntl.h>, whose FNDELAY macro the kernel's headers cannot follow.
#include "kemu/kernel.h"
#include "qdemu/kernel_engine_host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <string>

#include "served.h"

namespace {

// The port side: only hears when the far end takes output again.
class WaitingPort final : public qdemu::PortLink {
public:
  unsigned line() const override { return 0; }
  void receive(std::span<const std::uint8_t>, qdemu::ByteStatus) override {}
  void receive_break() override {}
  void set_carrier(bool) override {}
  void set_dsr(bool) override {}
  void set_cts(bool) override {}
  void set_printer(const qdemu::PrinterStatus&) override {}
  void set_line_pacing(bool) override {}
  void far_end_ready() override {
    std::lock_guard<std::mutex> lk(mu_);
    ready_ = true;
    cv_.notify_all();
  }
  bool wait_ready() {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, hosttest::kLimit, [&] { return ready_; });
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
};

// A write held until the test lets it go, as a frozen file system holds it; it knows when
// the far end's writer has let go of it.
class HeldWrite {
public:
  static qdhost::FileFarEnd::Write on(const std::shared_ptr<HeldWrite>& h) {
    auto gone = std::shared_ptr<void>(nullptr, [h](void*) { h->set(h->gone_); });
    return [h, gone](int fd, const std::uint8_t* p, std::size_t n) {
      h->set(h->entered_);
      std::unique_lock<std::mutex> lk(h->mu_);
      h->cv_.wait(lk, [&] { return h->open_; });
      return ::write(fd, p, n);
    };
  }
  bool wait_entered() { return wait(entered_); }
  bool wait_gone() { return wait(gone_); }
  void let_go() { set(open_); }

private:
  void set(bool& flag) {
    std::lock_guard<std::mutex> lk(mu_);
    flag = true;
    cv_.notify_all();
  }
  bool wait(const bool& flag) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, hosttest::kLimit, [&] { return flag; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
  bool gone_ = false;
};

// A disk that is full until the test makes room: each write fails with ENOSPC meanwhile.
class FullDisk {
public:
  static qdhost::FileFarEnd::Write on(const std::shared_ptr<FullDisk>& d) {
    return [d](int fd, const std::uint8_t* p, std::size_t n) -> ssize_t {
      std::lock_guard<std::mutex> lk(d->mu_);
      if (d->full_) {
        ++d->refused_;
        d->cv_.notify_all();
        errno = ENOSPC;
        return -1;
      }
      return ::write(fd, p, n);
    };
  }
  // Until a write was tried again after it failed.
  bool wait_retried() {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, hosttest::kLimit, [&] { return refused_ >= 2; });
  }
  void make_room() {
    std::lock_guard<std::mutex> lk(mu_);
    full_ = false;
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool full_ = true;
  int refused_ = 0;
};

// A kernel on the real clock, where far ends run as in qdhost.
struct RealKernel {
  static kemu::KernelOptions real() {
    kemu::KernelOptions o;
    o.clock = kemu::ClockMode::kReal;
    return o;
  }
  kemu::Kernel kernel{real()};
  qdemu::KernelEngineHost host{kernel};
};

void send(qdhost::FileFarEnd& file, const std::string& text) {
  file.transmit({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// What a reader of fd gets, until `size` bytes or the bound.
std::string read_up_to(int fd, std::size_t size) {
  std::string got;
  while (got.size() < size) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, static_cast<int>(hosttest::kLimit.count())) != 1) {
      break;
    }
    char buf[65536];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  return got;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

TEST(FileFarEnd, OpensOnlyWhereNoOtherUserCanRedirectIt) {
  RealKernel k;
  struct Case {
    const char* what;
    mode_t dir_mode;
    std::function<void(const std::string& file)> plant;
    bool root_only;
    const char* why; // null: opened
  };
  const Case cases[] = {
      {"a link to another file", 0700,
       [](const std::string& f) { ASSERT_EQ(::symlink((f + ".target").c_str(), f.c_str()), 0); },
       false, "a symbolic link"},
      {"a directory the group may write to", 0770, nullptr, false, "group or others may write"},
      {"a new file in a sticky directory", 01777, nullptr, false, nullptr},
      {"another user's file in a sticky directory", 01777,
       [](const std::string& f) {
         { std::ofstream(f) << ""; }
         ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
       },
       true, "belongs to uid 65534"},
      {"a second link to a file in a sticky directory", 01777,
       [](const std::string& f) {
         { std::ofstream(f + ".target") << ""; }
         ASSERT_EQ(::link((f + ".target").c_str(), f.c_str()), 0);
       },
       false, "has 2 links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.root_only && ::geteuid() != 0) {
      continue; // only root can give a file away
    }
    hosttest::TempDir dir;
    const std::string path = dir / "port.log";
    if (c.plant) {
      c.plant(path);
    }
    ASSERT_EQ(::chmod(dir.path().c_str(), c.dir_mode), 0);
    std::string why;
    auto file = qdhost::FileFarEnd::open(path, k.host, &why);
    if (c.why == nullptr) {
      EXPECT_NE(file, nullptr) << why;
      continue;
    }
    EXPECT_TRUE(file == nullptr);
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
}

TEST(FileFarEnd, AFifoNobodyReadsHoldsThePortsOutputAndLosesNothing) {
  RealKernel k;
  hosttest::TempDir dir;
  const std::string path = dir / "printer";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::string why;
  auto file = qdhost::FileFarEnd::open(path, k.host, &why); // no reader yet: must not wait
  ASSERT_NE(file, nullptr) << why;
  WaitingPort port;
  file->attached(port);
  std::string sent;
  for (int i = 0; i < 1000 && !file->holds_output(); ++i) {
    // Not "[" + std::to_string(i), which trips GCC 12's -Wrestrict at -O3.
    const std::string chunk =
        std::string("[").append(std::to_string(i)) + "]" + std::string(1000, '.');
    sent += chunk;
    file->transmit({reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()});
  }
  ASSERT_TRUE(file->holds_output()) << "the FIFO never filled";
  // The reader comes: everything arrives in order, then the port may send again.
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const std::string got = read_up_to(reader, sent.size());
  EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes";
  EXPECT_TRUE(port.wait_ready());
  EXPECT_FALSE(file->holds_output());
  EXPECT_EQ(file->lost(), 0u);
  file->detached();
  k.kernel.settle(); // the notice to the port
  file.reset();
  ::close(reader);
}

// The stop gives what a FIFO could not take yet its bound too, for a reader still to come.
TEST(FileFarEnd, AtTheStopAFifoGetsItsTimeToBeRead) {
  RealKernel k;
  hosttest::TempDir dir;
  const std::string path = dir / "printer";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::string why;
  auto file = qdhost::FileFarEnd::open(path, k.host, &why);
  ASSERT_NE(file, nullptr) << why;
  std::string sent;
  for (int i = 0; i < 200; ++i) {
    sent += std::string("[").append(std::to_string(i)) + "]" + std::string(1000, '.');
  }
  send(*file, sent); // more than the FIFO holds
  auto finished = std::async(std::launch::async, [&] {
    return file->finish(std::chrono::steady_clock::now() + hosttest::kLimit);
  });
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const std::string got = read_up_to(reader, sent.size());
  EXPECT_EQ(finished.get(), 0u);
  EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes";
  ::close(reader);
}

// A reader that leaves takes nothing with it: what comes after waits for the next reader,
// also when a reader was there when the file was opened.
TEST(FileFarEnd, AFifoKeepsWhatComesAfterItsReaderLeftForTheNext) {
  RealKernel k;
  hosttest::TempDir dir;
  const std::string path = dir / "printer";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const int first = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(first, 0);
  std::string why;
  auto file = qdhost::FileFarEnd::open(path, k.host, &why);
  ASSERT_NE(file, nullptr) << why;
  send(*file, "[one]");
  EXPECT_EQ(read_up_to(first, 5), "[one]");
  ::close(first);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  ::sigaction(SIGPIPE, &ignore, &old); // as qdhost runs
  send(*file, "[two]");
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_FALSE(file->holds_output());
  const int next = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(next, 0);
  EXPECT_EQ(read_up_to(next, 5), "[two]");
  EXPECT_EQ(file->lost(), 0u);
  file.reset();
  ::close(next);
}

// A write that fails (here a full disk) holds the port's output and is tried again until the
// file takes it: all of it arrives in order, and the log says so once, with the path and
// the cause, and when the file takes writes again.
TEST(FileFarEnd, AFileThatRefusesWritesHoldsThePortsOutputUntilItTakesThem) {
  RealKernel k;
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a regular file");
    hosttest::TempDir dir;
    const std::string path = dir / "printer";
    ASSERT_TRUE(!fifo || ::mkfifo(path.c_str(), 0600) == 0);
    auto disk = std::make_shared<FullDisk>();
    std::string why;
    auto file = qdhost::FileFarEnd::open(path, k.host, &why, FullDisk::on(disk));
    ASSERT_NE(file, nullptr) << why;
    WaitingPort port;
    file->attached(port);
    testing::internal::CaptureStderr();
    const std::string sent = "[first]" + std::string(3000, '.') + "[second]";
    send(*file, sent.substr(0, 3007));
    ASSERT_TRUE(disk->wait_retried());
    EXPECT_TRUE(file->holds_output());
    send(*file, sent.substr(3007));
    disk->make_room();
    EXPECT_TRUE(port.wait_ready()) << "held output never let go";
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(file->holds_output());
    EXPECT_EQ(file->lost(), 0u);
    EXPECT_EQ(count(log, path + ": No space left on device: the port's output is held\n"), 1u)
        << log;
    EXPECT_EQ(count(log, path + ": takes writes again"), 1u) << log;
    file->detached();
    k.kernel.settle(); // the notice to the port
    std::string got;
    if (fifo) {
      const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(reader, 0);
      got = read_up_to(reader, sent.size());
      ::close(reader);
    } else {
      file.reset(); // writes what is left
      std::ifstream in(path, std::ios::binary);
      got.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes";
  }
}

// A regular file is written by a thread of its own: what the port sends while a write is held
// is held too past 64 KiB, let go when the write returns, and arrives whole and in order.
TEST(FileFarEnd, ARegularFileTakesEverythingInOrder) {
  RealKernel k;
  hosttest::TempDir dir;
  const std::string path = dir / "printer";
  auto held = std::make_shared<HeldWrite>();
  std::string why;
  auto file = qdhost::FileFarEnd::open(path, k.host, &why, HeldWrite::on(held));
  ASSERT_NE(file, nullptr) << why;
  WaitingPort port;
  file->attached(port);
  std::string sent = "[first]";
  send(*file, sent);
  ASSERT_TRUE(held->wait_entered());
  for (int i = 0; i < 100; ++i) {
    const std::string chunk =
        std::string("[").append(std::to_string(i)) + "]" + std::string(1000, '.');
    sent += chunk;
    send(*file, chunk);
  }
  EXPECT_TRUE(file->holds_output()) << "100 KB wait behind a held write";
  held->let_go();
  EXPECT_TRUE(port.wait_ready()) << "held output never let go";
  EXPECT_FALSE(file->holds_output());
  file->detached();
  file.reset(); // writes what is left
  std::ifstream in(path, std::ios::binary);
  const std::string got{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes";
}

// The stop gives up on a write the system holds: it waits no longer than it is told, and what
// the writer still held is dropped and counted. The writer, let go once the far end, its host
// and the kernel are gone, touches none of them.
TEST(FileFarEnd, AWriteTheSystemHoldsKeepsNobodyAtTheStop) {
  auto held = std::make_shared<HeldWrite>();
  hosttest::TempDir dir;
  {
    RealKernel k;
    std::string why;
    auto file = qdhost::FileFarEnd::open(dir / "printer", k.host, &why, HeldWrite::on(held));
    ASSERT_NE(file, nullptr) << why;
    WaitingPort port;
    file->attached(port);
    send(*file, "held");
    ASSERT_TRUE(held->wait_entered());
    send(*file, std::string(70000, 'w'));
    ASSERT_TRUE(file->holds_output());
    file->detached();
    testing::internal::CaptureStderr();
    auto finished = std::async(std::launch::async,
                               [&] { return file->finish(std::chrono::steady_clock::now()); });
    const bool in_time = finished.wait_for(hosttest::kLimit) == std::future_status::ready;
    if (!in_time) {
      held->let_go();
    }
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(in_time) << "the stop waited for a held write";
    EXPECT_EQ(finished.get(), 70004u);
    EXPECT_EQ(file->lost(), 70004u);
    EXPECT_NE(log.find(file->path() + ": 70004 bytes dropped: the file took no more writes"),
              std::string::npos)
        << log;
  }
  held->let_go();
  EXPECT_TRUE(held->wait_gone());
}

} // namespace
