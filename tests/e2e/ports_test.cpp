// Ports of emulated units served by qdhost, reached through the device access library: the
// default system, carrier, pseudo-terminals.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "qdev/qdev.h"
#include "qdev/tty.h"
#include "qdtest/child_wait.h"
#include "qdtest/host_process.h"

namespace {

using qdtest::Host;

// Reads from a node until `want` bytes came; what came when the bound ran out.
std::string read_node(int fd, std::size_t want) {
  // Loops until exactly `want` bytes have arrived. Each read asks for no more than is still
  // missing, so bytes past `want` stay queued for the next caller. For example, with want 300 the
  // first read asks for 256 and the next for at most 44. On a poll timeout or a failed read it
  // records a test failure and returns the partial text.
  std::string got;
  while (got.size() < want) {
    pollfd pf{fd, POLLIN, 0};
    // poll reads kLimit's count as a millisecond timeout. A result of 0 means nothing arrived
    // within the bound, and -1 means poll itself failed; either one ends the loop.
    if (::poll(&pf, 1, static_cast<int>(qdtest::kLimit.count())) != 1) {
      ADD_FAILURE() << "nothing more came after \"" << got << "\"";
      break;
    }
    char buf[256];
    ssize_t n = qdev::read(fd, buf, std::min(sizeof buf, want - got.size()));
    // Readiness from poll does not promise data, so 0 or a negative result is still checked here.
    if (n <= 0) {
      ADD_FAILURE() << "read: " << n << " " << std::strerror(errno);
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// The same from a plain descriptor (a pty's slave).
std::string read_fd(int fd, std::size_t want) {
  std::string got;
  while (got.size() < want) {
    pollfd pf{fd, POLLIN, 0};
    // Behaves like read_node, but calls ::read on an ordinary descriptor rather than going through
    // the device access library.
    if (::poll(&pf, 1, static_cast<int>(qdtest::kLimit.count())) != 1) {
      ADD_FAILURE() << "nothing more came after \"" << got << "\"";
      break;
    }
    char buf[256];
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - got.size()));
    if (n <= 0) {
      ADD_FAILURE() << "read: " << std::strerror(errno);
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Each test gets its own host, started before the body and stopped after it. An ASSERT failing in
// SetUp skips the body. A nonzero stop status fails the test, and the host log is printed with it.
class DefaultSystem : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(host_.start()) << host_.log(); }
  void TearDown() override { EXPECT_EQ(host_.stop(), 0) << host_.log(); }
  Host host_;
};

TEST_F(DefaultSystem, APortWithAPlugIsATerminalThatGivesBackWhatIsWritten) {
  // O_NDELAY keeps the open from waiting for carrier. WithoutCarrier… shows that a blocking open
  // on a port with no carrier waits.
  for (const char* node : {"ttyc20", "ttyc23", "ttyc300", "ttyc310"}) {
    SCOPED_TRACE(node);
    int fd = qdev::open(host_.node(node).c_str(), O_RDWR | O_NDELAY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    termios t{};
    EXPECT_EQ(qdev::tcgetattr(fd, &t), 0) << "a port answers the terminal ioctls";
    const std::string line = std::string("through ") + node + "\n";
    ASSERT_EQ(qdev::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    // An exact match: the port returns every byte that was written, newline included, with nothing
    // added.
    EXPECT_EQ(read_node(fd, line.size()), line);
    EXPECT_EQ(qdev::close(fd), 0);
  }
}

TEST_F(DefaultSystem, ThePortCheckProgramSeesItsLineComeBack) {
  qdtest::Output o = host_.run(QD_PROGRAM_PORTCHECK, {"ttyc21", "one line"});
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("ttyc21: wrote \"one line\", read back \"one line\""), std::string::npos)
      << o.out;
}

// The far end of ttyc24 is a pseudo-terminal: it answers what the test wants.
TEST_F(DefaultSystem, ThePortCheckProgramFailsWhenAnotherLineComesBack) {
  // O_NOCTTY keeps this test process from taking the pty as its controlling terminal. The pty is
  // opened before portcheck starts, so the test is ready to receive what it writes.
  int far = ::open(host_.node("ttyc24.pty").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(far, 0) << std::strerror(errno);
  auto check = host_.spawn(QD_PROGRAM_PORTCHECK, {"ttyc24", "sent"});
  // Five bytes are read so that the whole line is consumed, "sent" plus one trailing byte. Only
  // the first four bytes are compared.
  EXPECT_EQ(read_fd(far, 5).substr(0, 4), "sent");
  const std::string answer = "answered\n";
  ASSERT_EQ(::write(far, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
  const qdtest::Output o = check->wait();
  // Exit status 1 is portcheck's result when a different line comes back, as opposed to 0 when its
  // own text returns.
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.out.find("ttyc24: wrote \"sent\", read back \"answered\""), std::string::npos)
      << o.out << o.err;
  ::close(far);
}

// A program reading the port it was handed waits for a line rather than getting 0 at once.
TEST_F(DefaultSystem, TheWithPortProgramHandsOnABlockingPort) {
  int far = ::open(host_.node("ttyc24.pty").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(far, 0) << std::strerror(errno);
  auto reader = host_.spawn(QD_PROGRAM_WITHPORT, {"ttyc24", QD_PROGRAM_READ_LINE});
  // Waiting for "reading\n" makes sure read_line has started reading before anything is typed. A
  // read that returned 0 at once would show up as a nonzero status and a different output.
  ASSERT_TRUE(reader->wait_out("reading\n")) << reader->err();
  // A carriage return ends the line. read_line stops at the first \r or \n and strips it, so the
  // output shows only "typed".
  const std::string typed = "typed\r";
  ASSERT_EQ(::write(far, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  const qdtest::Output o = reader->wait();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "reading\nline \"typed\"\n");
  ::close(far);
}

// Neither takes an option: one is not looked up as a node.
TEST(PortPrograms, AnOptionGetsTheUsage) {
  const struct {
    const char* program;
    std::vector<std::string> args;
    int status;
    const char* usage;
  } cases[] = {
      {QD_PROGRAM_PORTCHECK, {"-h"}, 1, "usage: portcheck NODE [TEXT]\n"},
      {QD_PROGRAM_WITHPORT, {"--help", "true"}, 125, "usage: withport NODE PROGRAM [ARG...]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    // QD_DEVDIR names a directory that does not exist. If an option were taken as a node, the
    // program would print a not-found error instead of exactly the usage text.
    qdtest::Child child(c.program, c.args, {"QD_DEVDIR=/nonexistent/qdtest"});
    const qdtest::Output o = child.wait();
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, c.usage);
  }
}

// A node that is not there: the directory looked in and the likely cause are told.
TEST(PortPrograms, AMissingNodeIsToldWithTheDirectoryAndTheLikelyCause) {
  const struct {
    const char* program;
    const char* devdir; // null: not set
    int status;
    const char* err;
  } cases[] = {
      {QD_PROGRAM_PORTCHECK, "/nonexistent/qdtest", 1,
       "portcheck: ttyc21: open: No such file or directory\n"
       "portcheck: no node ttyc21 in /nonexistent/qdtest (QD_DEVDIR): no qdhost serves that "
       "directory, or it has no such node\n"},
      {QD_PROGRAM_WITHPORT, nullptr, 125,
       "withport: ttyc21: No such file or directory\n"
       "withport: no node ttyc21 in /dev/qmx: QD_DEVDIR is not set; set it to the directory a "
       "running qdhost serves (its --devdir)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    // withport's expected message names /dev/qmx as the default directory. If that node really
    // exists, the not-found case cannot happen, so the case is skipped.
    if (c.devdir == nullptr && ::access("/dev/qmx/ttyc21", F_OK) == 0) {
      continue; // a qdhost serves the default directory here
    }
    // A bare "QD_DEVDIR" entry without "=" is used for the case where the variable is not set.
    // Both programs get the same arguments; portcheck takes "true" as its TEXT.
    qdtest::Child child(c.program, {"ttyc21", "true"},
                        {c.devdir != nullptr ? std::string("QD_DEVDIR=") + c.devdir : "QD_DEVDIR"});
    const qdtest::Output o = child.wait();
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, c.err);
  }
}

TEST_F(DefaultSystem, NodesAreCharacterDevicesWithTheDriversMinors) {
  struct Case {
    const char* node;
    unsigned long minor;
  };
  // The expected minors are fixed values, not worked out from the names. The ",cu" node of ttyc20
  // differs from ttyc20 itself only by 0x20000.
  const Case cases[] = {
      {"qmxdiag", 0xffff},    {"ttyc20", 0x200},  {"ttyc2f", 0x20f},
      {"ttyc20,cu", 0x20200}, {"ttyc300", 0x300}, {"ttyc310", 0x312},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    struct ::stat st {};
    // The node is stat'ed through the device access library, not with ::stat.
    ASSERT_EQ(qdev::stat(host_.node(c.node).c_str(), &st), 0) << std::strerror(errno);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(qdev::minor_of(st.st_rdev), c.minor);
  }
}

TEST_F(DefaultSystem, AnotherUserOpensPortsButNotTheDiagnosticOrAUnitNode) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can act as another user";
  }
  // The work directory is the parent of the device directory. Mode 0711 lets other users pass
  // through it without listing it, so any refusal below comes from the node itself.
  const std::string work = host_.devdir().substr(0, host_.devdir().rfind('/'));
  ASSERT_EQ(::chmod(work.c_str(), 0711), 0) << "the work directory lets others through";
  struct Case {
    const char* node;
    int errno_seen; // 0: opened
  };
  const Case cases[] = {{"qmxdiag", EACCES}, {"vrnn0", EACCES}, {"ttyc20", 0}, {"ttyc21,cu", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    const std::string path = host_.node(c.node);
    // Each node is opened in a fresh child, so the parent keeps its root identity for the next
    // case.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Groups and gid are dropped before the uid, because once setuid succeeds the process may no
      // longer change them. Exit code 100 marks a failed drop.
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
        ::_exit(100);
      }
      // The child reports through _exit, which skips the test framework's exit handlers. It exits
      // with 0 for an open and close that worked, 101 for a failed close, and otherwise the errno
      // of the failed open.
      int fd = qdev::open(path.c_str(), O_RDWR | O_NDELAY);
      ::_exit(fd >= 0 ? (qdev::close(fd) == 0 ? 0 : 101) : errno);
    }
    EXPECT_EQ(qdtest::wait_child(pid), c.errno_seen);
  }
}

TEST_F(DefaultSystem, WithoutCarrierANonBlockingOpenSucceedsAndABlockingOneWaitsForASignal) {
  const std::string port = host_.node("ttyc25"); // nothing plugged in: no carrier
  int fd = qdev::open(port.c_str(), O_RDWR | O_NDELAY);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(qdev::close(fd), 0);

  int blocked = 0, err = 0;
  // The blocking open is expected to end only through the interrupt. errno is copied straight
  // away, before any other call can change it.
  qdtest::interrupt_call([&] {
    blocked = qdev::open(port.c_str(), O_RDWR);
    err = errno;
  });
  EXPECT_EQ(blocked, -1);
  EXPECT_EQ(err, EINTR);

  // The port is left as it was: a non-blocking open still succeeds.
  fd = qdev::open(port.c_str(), O_RDWR | O_NDELAY);
  // If the interrupted open had left the port in a waiting state, this open would fail.
  EXPECT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(qdev::close(fd), 0);
}

TEST_F(DefaultSystem, WithCarrierHeldOnABlockingOpenDoesNotWait) {
  // This open has no O_NDELAY. Carrier is held on ttyc311, so the open returns at once; if it
  // waited, the test would hang.
  int fd = qdev::open(host_.node("ttyc311").c_str(), O_RDWR);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(qdev::close(fd), 0);
}

TEST_F(DefaultSystem, APseudoTerminalSitsAtTheOtherEndOfItsPort) {
  const std::string link = host_.node("ttyc24.pty");
  struct ::stat st {};
  // lstat examines the link itself rather than the pty it points to.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0) << link;
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_NE(host_.log().find("ttyc24.pty -> /dev/pts/"), std::string::npos) << host_.log();

  int far = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(far, 0) << std::strerror(errno);
  int fd = qdev::open(host_.node("ttyc24").c_str(), O_RDWR | O_NDELAY);
  ASSERT_GE(fd, 0) << std::strerror(errno);

  const std::string out = "to whoever is there\r\n";
  ASSERT_EQ(qdev::write(fd, out.data(), out.size()), static_cast<ssize_t>(out.size()));
  // The "\r\n" reaches the far end unchanged, since the read must return the same bytes.
  EXPECT_EQ(read_fd(far, out.size()), out);

  const std::string typed = "typed at the terminal\r";
  ASSERT_EQ(::write(far, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  EXPECT_EQ(read_node(fd, typed.size()), typed);

  EXPECT_EQ(qdev::close(fd), 0);
  ::close(far);
}

TEST_F(DefaultSystem, TextPastedIntoThePseudoTerminalArrivesWholeUnderHardwareFlowControl) {
  int far = ::open(host_.node("ttyc24.pty").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(far, 0) << std::strerror(errno);
  int fd = qdev::open(host_.node("ttyc24").c_str(), O_RDWR | O_NDELAY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  termios t{};
  ASSERT_EQ(qdev::tcgetattr(fd, &t), 0);
  // CRTSCTS turns on hardware flow control for the port before the paste starts.
  t.c_cflag |= CRTSCTS;
  ASSERT_EQ(qdev::tcsetattr(fd, qdev::TCSANOW, &t), 0);

  // Far more than the port's input buffer, pasted before anyone reads the port.
  std::string text;
  // Lines are appended until the text reaches at least 16 KiB.
  for (int i = 0; text.size() < 16 * 1024; ++i) {
    text += "pasted line " + std::to_string(i) + "\n";
  }
  // The write goes on its own thread because it may block until the port drains. Meanwhile the
  // main thread reads.
  std::thread paste([&] {
    EXPECT_EQ(::write(far, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  });
  // An exact match means no byte was dropped or reordered while the port held back the pty.
  EXPECT_EQ(read_node(fd, text.size()), text);
  paste.join();
  EXPECT_EQ(qdev::close(fd), 0);
  ::close(far);
}

TEST_F(DefaultSystem, ItsLanvaraModuleListensAndItsUnitHasNodes) {
  const std::string address = qdtest::own_loopback_address();
  // The host log names the listening address, port 10001 and the unit model, and that line is
  // checked first.
  EXPECT_NE(host_.log().find("lanvara " + address + ":10001 Lanvara8S-115A"), std::string::npos)
      << host_.log();
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(10001);
  ASSERT_EQ(::inet_pton(AF_INET, address.c_str(), &sa.sin_addr), 1);
  // A successful TCP connect shows the module really listens. The socket is closed without any
  // exchange.
  EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
  ::close(s);

  for (const char* node : {"vrnn0", "ttyn00", "ttyn07", "ttyn00,cu"}) {
    struct ::stat st {};
    EXPECT_EQ(qdev::stat(host_.node(node).c_str(), &st), 0) << node;
  }
}

} // namespace
