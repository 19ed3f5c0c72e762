// Calls on a node, against a stand-in for its server: which requests the library sends, what
// they carry, and how an open fails when no server is there.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "node_stand_in.h"
#include "qdev/qdev.h"
#include "qdtest/child_guard.h"
#include "qdtest/child_wait.h"

namespace {

using qdev::wire::Op;

class NodeCalls : public ::testing::Test {
protected:
  std::vector<Op> ops() const {
    std::vector<Op> v;
    for (const auto& r : node_.requests()) {
      v.push_back(r.op);
    }
    return v;
  }
  usertest::StandInNode node_;
};

// A descriptor the library did not open (a program's standard input, passed on by the one that
// opened the node; here a duplicate) is taken over, and its close lets go of it alone: the
// stream stays open for whoever still holds it.
TEST_F(NodeCalls, ClosingAPassedOnDescriptorLeavesTheStreamOpen) {
  const int fd = qdev::open(node_.path().c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const int passed = ::dup(fd);
  ASSERT_TRUE(qdev::is_device(passed)) << "taken over as a node";
  EXPECT_EQ(qdev::close(passed), 0);
  EXPECT_EQ(qdev::write(fd, "x", 1), 1) << std::strerror(errno);
  EXPECT_EQ(qdev::close(fd), 0);
  EXPECT_EQ(ops(), (std::vector<Op>{Op::kOpen, Op::kWrite, Op::kClose}));
}

// As on a Unix host, a call counts as its process's effective user and group.
TEST_F(NodeCalls, RequestsCarryTheEffectiveIds) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "real and effective ids that differ need root to set";
  }
  constexpr uid_t kRuid = 4545, kEuid = 4646;
  constexpr gid_t kRgid = 4242, kEgid = 4343;
  const pid_t parent = ::getpid();
  const pid_t pid = qdtest::fork_child();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int fd = qdev::open(node_.path().c_str(), O_RDWR);
    if (fd < 0 || ::setresgid(kRgid, kEgid, kEgid) != 0 || ::setresuid(kRuid, kEuid, kEuid) != 0) {
      ::_exit(10);
    }
    qdtest::stay_with(parent);
    ::_exit(qdev::write(fd, "x", 1) == 1 ? 0 : 11);
  }
  EXPECT_EQ(qdtest::wait_child(pid), 0);
  const auto r = node_.requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].op, Op::kWrite);
  EXPECT_EQ(r[1].uid, kEuid);
  EXPECT_EQ(r[1].gid, kEgid);
}

// A node's socket with nobody listening (left by a server that went away) is a node without
// a server.
TEST_F(NodeCalls, ANodeNobodyServesIsRefusedWithEnxio) {
  const std::string stale = node_.dir() + "/ttyc21";
  const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, stale.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
  ::close(s);
  EXPECT_EQ(qdev::open(stale.c_str(), O_RDWR), -1);
  EXPECT_EQ(errno, ENXIO);
  struct ::stat st {};
  EXPECT_EQ(qdev::stat(stale.c_str(), &st), -1);
  EXPECT_EQ(errno, ENXIO);
}

} // namespace
