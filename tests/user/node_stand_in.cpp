/*
 * Stands up a fake node for tests: the constructor makes a private temporary directory, points
 * $QD_DEVDIR at it, binds a SOCK_SEQPACKET listener at path() and starts serve() on a thread. The
 * destructor wakes that thread through the stop pipe, joins it, and only then closes the
 * descriptors and removes the directory. serve() polls the stop pipe, the listener and every
 * accepted connection, reads one packet per ready connection, records its op and credentials under
 * mu_, and answers with a kResult header echoing the request's id. requests() copies that record
 * under the same lock, so a test can read it while the thread runs.
 */
#include "node_stand_in.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace usertest {

namespace wire = qdev::wire;

StandInNode::StandInNode() {
  // mkdtemp fills in the six X's in place, so the template must be a writable array.
  char tmpl[] = "/tmp/qdev-node-XXXXXX";
  EXPECT_NE(::mkdtemp(tmpl), nullptr) << std::strerror(errno);
  dir_ = tmpl;
  ::setenv("QD_DEVDIR", dir_.c_str(), 1);
  // Seqpacket keeps message boundaries, so each recvmsg returns exactly one request packet.
  listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path is about 28 bytes, well within sun_path.
  std::strcpy(sa.sun_path, path().c_str());
  EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0)
      << std::strerror(errno);
  EXPECT_EQ(::listen(listener_, 8), 0) << std::strerror(errno);
  EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
  server_ = std::thread([this] { serve(); });
}

StandInNode::~StandInNode() {
  // Any byte makes the stop pipe readable, which ends serve(); joining before closing keeps the
  // thread from polling a closed descriptor.
  [[maybe_unused]] const auto n = ::write(stop_[1], "", 1);
  server_.join();
  for (int fd : {listener_, stop_[0], stop_[1]}) {
    ::close(fd);
  }
  ::unsetenv("QD_DEVDIR");
  std::filesystem::remove_all(dir_);
}

std::vector<StandInNode::Request> StandInNode::requests() const {
  std::lock_guard<std::mutex> lk(mu_);
  return requests_;
}

void StandInNode::serve() {
  struct Conn {
    int fd;
    bool open = false; // its stream
  };
  std::vector<Conn> conns;
  std::vector<std::byte> rx(wire::kMaxPacket);
  for (;;) {
    // Rebuilt every round: slot 0 is the stop pipe, slot 1 the listener, and slot i from 2 on is
    // conns[i - 2].
    std::vector<pollfd> pfds{{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const Conn& c : conns) {
      pfds.push_back({c.fd, POLLIN, 0});
    }
    if (::poll(pfds.data(), pfds.size(), -1) < 0 || pfds[0].revents != 0) {
      break;
    }
    if (pfds[1].revents != 0) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      const int on = 1;
      // SO_PASSCRED makes the kernel attach the sender's ucred to every message; a connection is
      // only served if this succeeds.
      if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0) {
        conns.push_back({fd});
      }
    }
    for (std::size_t i = 2; i < pfds.size(); ++i) {
      if (pfds[i].revents == 0) {
        continue;
      }
      Conn& c = conns[i - 2];
      iovec iov{rx.data(), rx.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(c.fd, &msg, 0);
      wire::Header h{};
      // A short read, including 0 at hangup or -1 on error, drops the connection; the fd is marked
      // -1 and erased after the loop so conns stays aligned with pfds.
      if (n < static_cast<ssize_t>(sizeof h)) {
        ::close(c.fd); // the program hung up (or spoke nonsense)
        c.fd = -1;
        continue;
      }
      std::memcpy(&h, rx.data(), sizeof h);
      // Without a credentials message the request is recorded with uid and gid of -1.
      ucred cred{0, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
      if (const cmsghdr* cm = CMSG_FIRSTHDR(&msg);
          cm != nullptr && cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_CREDENTIALS) {
        std::memcpy(&cred, CMSG_DATA(cm), sizeof cred);
      }
      const auto op = static_cast<wire::Op>(h.op);
      {
        std::lock_guard<std::mutex> lk(mu_);
        requests_.push_back({op, cred.uid, cred.gid});
      }
      wire::Header res{};
      res.op = static_cast<std::uint32_t>(wire::Op::kResult);
      res.id = h.id;
      switch (op) {
      case wire::Op::kOpen:
        c.open = true;
        break;
      case wire::Op::kWrite:
        // A write or close before an open answers EBADF; kOpen keeps the zeroed error of 0.
        res.error = c.open ? 0 : EBADF;
        // The payload length: a packet of sizeof h plus 5 bytes reports 5.
        res.a = c.open ? n - static_cast<ssize_t>(sizeof h) : 0;
        break;
      case wire::Op::kClose:
        res.error = c.open ? 0 : EBADF;
        c.open = false;
        break;
      default:
        res.error = EINVAL;
        break;
      }
      if (::send(c.fd, &res, sizeof res, MSG_NOSIGNAL) != sizeof res) {
        ::close(c.fd);
        c.fd = -1;
      }
    }
    std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });
  }
  for (const Conn& c : conns) {
    ::close(c.fd);
  }
}

} // namespace usertest
