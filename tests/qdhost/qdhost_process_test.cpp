// qdhost as the programs meet it: a process serving a directory until it is told to stop.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "served.h"

#include "qdev/qdev.h"
#include "qdhost/loop_codes.h"
#include "qdtest/child_guard.h"

extern char** environ;

namespace {

using hosttest::TempDir;
namespace loop = qdhost::loop;

class Qdhost {
public:
  // Starts qdhost with args; env_devdir null leaves QD_DEVDIR out of its environment. What it
  // writes on `log_fd` (standard error) is what says() reads; `closed` are descriptors it
  // starts without.
  Qdhost(const std::vector<std::string>& args, const char* env_devdir, int log_fd = 2,
         const std::vector<int>& closed = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "QD_DEVDIR=", 10) != 0) {
        env.emplace_back(*e);
      }
    }
    if (env_devdir != nullptr) {
      env.push_back(std::string("QD_DEVDIR=") + env_devdir);
    }
    std::vector<std::string> argv = {"qdhost"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> av, ev;
    for (auto& a : argv) {
      av.push_back(a.data());
    }
    av.push_back(nullptr);
    for (auto& e : env) {
      ev.push_back(e.data());
    }
    ev.push_back(nullptr);
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    pid_ = qdtest::fork_child();
    if (pid_ == 0) {
      ::dup2(p[1], log_fd);
      for (int fd : closed) {
        ::close(fd);
      }
      ::execve(QDHOST_PATH, av.data(), ev.data());
      ::_exit(127);
    }
    // A description of our own, so that O_NONBLOCK stays off qdhost's.
    fill_ = ::open(("/proc/self/fd/" + std::to_string(p[1])).c_str(),
                   O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ::close(p[1]);
    err_ = p[0];
  }
  ~Qdhost() {
    if (pid_ > 0 && !ended_) {
      qdtest::end_child(pid_);
      hosttest::wait_child(pid_);
    }
    ::close(err_);
    ::close(fill_);
  }
  // Fills its standard error to the brim: as a reader that has stopped reading.
  bool stop_reading() {
    const std::string junk(4096, '-');
    while (::write(fill_, junk.data(), junk.size()) > 0) {
    }
    return errno == EAGAIN;
  }
  // Reads its standard error until the text shows up or it closes; false when not seen
  // within the bound.
  bool says(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + hosttest::kLimit;
    while (log_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd pf{err_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&pf, 1, static_cast<int>(left.count())) != 1) {
        return false;
      }
      char buf[512];
      ssize_t n = ::read(err_, buf, sizeof buf);
      if (n <= 0) {
        return log_.find(text) != std::string::npos;
      }
      log_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  int stop(int sig) {
    ::kill(pid_, sig);
    ended_ = true;
    return hosttest::wait_child(pid_);
  }
  int exit_status() {
    ended_ = true;
    return hosttest::wait_child(pid_);
  }
  const std::string& log() const { return log_; }

private:
  pid_t pid_ = -1;
  int err_ = -1;
  int fill_ = -1;
  bool ended_ = false;
  std::string log_;
};

void write_file(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// qd.conf without Lanvara units, so that hosts of tests that run side by side do not meet.
constexpr char kConf[] =
    "forceload=1;\nallow_unload=1;\nname=\"qd\" parent=\"pseudo\" instance=0;\n";

class QdhostProcess : public ::testing::Test {
protected:
  void SetUp() override { ::setenv("QD_DEVDIR", dir_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("QD_DEVDIR"); }
  TempDir dir_;
};

TEST_F(QdhostProcess, ServesUntilToldToStopThenLeavesNothing) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Qdhost q({"--test-loop", "--devdir", dir_.path(), "--speed", "100"}, nullptr);
    ASSERT_TRUE(q.says("serving 4 nodes in " + dir_.path())) << q.log();

    int fd = qdev::open((dir_ / loop::kEchoNode).c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(qdev::write(fd, "hi", 2), 2);
    char buf[4] = {};
    EXPECT_EQ(qdev::read(fd, buf, sizeof buf), 2);
    struct ::stat st {};
    ASSERT_EQ(qdev::stat((dir_ / loop::kCtlNode).c_str(), &st), 0);
    EXPECT_EQ(st.st_rdev & 0x3ffff, loop::kCtlMinor);

    // Stopped with the device still open.
    EXPECT_EQ(q.stop(sig), 0) << q.log();
    EXPECT_TRUE(dir_.entries().empty()) << "every socket removed";
    EXPECT_EQ(qdev::read(fd, buf, sizeof buf), 0) << "the device is gone";
    EXPECT_EQ(qdev::close(fd), 0);
  }
}

// Its messages wait, or are dropped, but nothing that serves waits for them.
TEST_F(QdhostProcess, ServesAndStopsWhileNobodyReadsItsMessages) {
  Qdhost q({"--test-loop", "--devdir", dir_.path(), "--max-connections", "1"}, nullptr);
  ASSERT_TRUE(q.says("serving")) << q.log();
  ASSERT_TRUE(q.stop_reading());
  int fd = qdev::open((dir_ / loop::kEchoNode).c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // Refused, and said so.
  EXPECT_LT(qdev::open((dir_ / loop::kEchoNode).c_str(), O_RDWR), 0);
  ASSERT_EQ(qdev::write(fd, "hi", 2), 2);
  char buf[4] = {};
  EXPECT_EQ(qdev::read(fd, buf, sizeof buf), 2);
  EXPECT_EQ(q.stop(SIGTERM), 0);
  EXPECT_EQ(qdev::close(fd), 0);
}

TEST_F(QdhostProcess, DirectoryFromTheEnvironmentUnlessTheFlagSaysOtherwise) {
  TempDir other;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string env;
    const TempDir* served;
    const TempDir* untouched;
  };
  const Case cases[] = {
      {"environment", {"--test-loop"}, dir_.path(), &dir_, &other},
      {"flag wins", {"--test-loop", "--devdir=" + dir_.path()}, other.path(), &dir_, &other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Qdhost q(c.args, c.env.c_str());
    ASSERT_TRUE(q.says("serving")) << q.log();
    EXPECT_EQ(c.served->entries().size(), 4u);
    EXPECT_TRUE(c.untouched->entries().empty());
    EXPECT_EQ(q.stop(SIGTERM), 0);
  }
}

TEST_F(QdhostProcess, RefusesADirectoryAnotherServes) {
  Qdhost first({"--test-loop"}, dir_.path().c_str());
  ASSERT_TRUE(first.says("serving")) << first.log();
  Qdhost second({"--test-loop"}, dir_.path().c_str());
  EXPECT_TRUE(second.says("live server")) << second.log();
  EXPECT_EQ(second.exit_status(), 1);
  int fd = qdev::open((dir_ / loop::kEchoNode).c_str(), O_RDWR);
  EXPECT_GE(fd, 0) << "the first one still serves";
  EXPECT_EQ(qdev::close(fd), 0);
  EXPECT_EQ(first.stop(SIGTERM), 0);
}

// Looked at before anything else: a permission table it cannot read is not even reached.
TEST_F(QdhostProcess, RefusesADirectoryOthersMayWriteFirstOfAll) {
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  Qdhost q({"--test-loop", "--minor-perm", dir_ / "missing"}, dir_.path().c_str());
  EXPECT_TRUE(q.says(dir_.path() + ": group or others may write")) << q.log();
  EXPECT_EQ(q.exit_status(), 1);
  EXPECT_TRUE(dir_.entries().empty());
}

// A far-end file another user could have redirected is refused with where the topology names
// it, before anything runs: the file the link leads to is not touched.
TEST_F(QdhostProcess, RefusesAFarEndFileReachedThroughALink) {
  TempDir files;
  const std::string shared = files / "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0); // as /tmp
  const int secret = ::open((files / "secret").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(secret, 0);
  ::close(secret);
  ASSERT_EQ(::symlink((files / "secret").c_str(), (shared + "/port.log").c_str()), 0);
  write_file(files / "topology", "qmx 0:2 QMX-16S-115A\n  port 0 file shared/port.log\n");
  Qdhost q({"--topology", files / "topology"}, dir_.path().c_str());
  EXPECT_TRUE(q.says(files / "topology:2: ")) << q.log();
  EXPECT_EQ(q.exit_status(), 1);
  struct ::stat st {};
  ASSERT_EQ(::stat((files / "secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_TRUE(dir_.entries().empty());
}

// A refused line gets the usage on standard error; --help asks for it on standard output.
TEST_F(QdhostProcess, CommandLineUsage) {
  struct Case {
    const char* arg;
    int fd;
    int status;
  };
  for (const Case& c : {Case{"--speed=never", 2, 1}, Case{"--help", 1, 0}}) {
    SCOPED_TRACE(c.arg);
    Qdhost q({c.arg}, nullptr, c.fd);
    EXPECT_TRUE(q.says("usage: qdhost")) << q.log();
    EXPECT_EQ(q.exit_status(), c.status);
    EXPECT_TRUE(dir_.entries().empty());
  }
}

// A directory named as a file, or any input refused, ends the start with what it made
// removed: the device directory it created, a far-end file it created for an earlier port.
TEST_F(QdhostProcess, RefusedStartLeavesNothingItMade) {
  TempDir files;
  write_file(files / "qd.conf", kConf);
  write_file(files / "topology",
             "qmx 0:2 QMX-16S-115A\n  port 0 file made.log\n  port 1 file missing/x.log\n");
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {{"--conf", files.path()}, files.path() + ": Is a directory"},
      {{"--topology", files.path()}, files.path() + ": Is a directory"},
      {{"--test-loop", "--minor-perm", files.path()}, files.path() + ": Is a directory"},
      {{"--conf", files / "qd.conf", "--topology", files / "topology"}, files / "topology:3: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--devdir", dir_ / "made/dev"});
    Qdhost q(args, nullptr);
    EXPECT_TRUE(q.says(c.says)) << q.log();
    EXPECT_EQ(q.exit_status(), 1);
    EXPECT_TRUE(dir_.entries().empty());
    EXPECT_EQ(files.entries().size(), 2u) << "made.log removed";
  }
}

// A relative far-end path is reported as the file opened.
TEST_F(QdhostProcess, ReportsAFarEndFileByThePathOpened) {
  TempDir files;
  write_file(files / "qd.conf", kConf);
  write_file(files / "topology", "qmx 0:2 QMX-16S-115A\n  port 0 file out.log\n");
  Qdhost q({"--conf", files / "qd.conf", "--topology", files / "topology", "--speed", "20"},
           dir_.path().c_str());
  EXPECT_TRUE(q.says("ttyc20: file " + files / "out.log\n")) << q.log();
  EXPECT_EQ(q.stop(SIGTERM), 0);
}

// A stop while the units attach (seconds) ends qdhost there and then, as a stop, and what
// the start made goes.
TEST_F(QdhostProcess, StopDuringStartUpEndsItAtOnce) {
  TempDir files;
  write_file(files / "qd.conf", kConf);
  std::string topology = "qmx 0:2 QMX-16S-115A\n  port 0 file made.log\n";
  for (int target = 3; target < 8; ++target) {
    topology += "qmx 0:" + std::to_string(target) + " QMX-16S-115A\n";
  }
  write_file(files / "topology", topology);
  Qdhost q(
      {"--conf", files / "qd.conf", "--topology", files / "topology", "--devdir", dir_ / "made"},
      nullptr);
  // The first of six units: each takes more than a second of the clock to attach.
  ASSERT_TRUE(q.says("at bus/target = 0/2")) << q.log();
  EXPECT_EQ(q.stop(SIGTERM), 0);
  EXPECT_EQ(q.log().find("serving"), std::string::npos) << q.log();
  EXPECT_TRUE(dir_.entries().empty());
  EXPECT_EQ(files.entries().size(), 2u) << "made.log removed";
}

// Started with 0-2 closed, the far-end file would land on 2 and take the log.
TEST_F(QdhostProcess, StandardDescriptorsClosedAtStartKeepTheLogOffTheFarEnds) {
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) {
    GTEST_SKIP() << "needs /dev/null: " << std::strerror(errno);
  }
  ::close(null);
  TempDir files;
  write_file(files / "qd.conf", kConf);
  write_file(files / "topology", "qmx 0:2 QMX-16S-115A\n  port 0 file out.log\n");
  write_file(files / "out.log", "");
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0) << std::strerror(errno);
  ASSERT_GE(::inotify_add_watch(watch, (files / "out.log").c_str(), IN_OPEN), 0);
  Qdhost q({"--conf", files / "qd.conf", "--topology", files / "topology"}, dir_.path().c_str(), 2,
           {0, 1, 2});
  // Opened: its signals wait for qdhost by then, whose stop says so in its log.
  pollfd pf{watch, POLLIN, 0};
  ASSERT_EQ(::poll(&pf, 1, static_cast<int>(hosttest::kLimit.count())), 1);
  ::close(watch);
  EXPECT_EQ(q.stop(SIGTERM), 0);
  struct ::stat st {};
  ASSERT_EQ(::stat((files / "out.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

} // namespace
