// A program's socket, spoken to without the device access library: requests are sent as
// the test likes, results read when it likes.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "served.h"

#include "qdev/wire.h"

namespace hosttest {

class RawClient {
public:
  explicit RawClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    int size = qdev::wire::kSocketBuffer;
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sa_.sun_family = AF_UNIX;
    std::strncpy(sa_.sun_path, path.c_str(), sizeof sa_.sun_path - 1);
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connect() { return ::connect(fd_, reinterpret_cast<sockaddr*>(&sa_), sizeof sa_) == 0; }
  void close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  // False when the socket takes no more now (flags MSG_DONTWAIT) or is broken.
  bool send(qdev::wire::Op op, std::uint32_t id, std::int64_t a = 0, std::size_t payload = 0,
            int flags = 0) {
    qdev::wire::Header h{};
    h.op = static_cast<std::uint32_t>(op);
    h.id = id;
    h.a = a;
    std::vector<std::byte> packet(sizeof h + payload, std::byte{'x'});
    std::memcpy(packet.data(), &h, sizeof h);
    return ::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL | flags) ==
           static_cast<ssize_t>(packet.size());
  }
  // The next result (readiness notices skipped); op 0 at the end of the conversation or
  // when none comes within the bound.
  qdev::wire::Header result() {
    std::vector<std::byte> buf(qdev::wire::kMaxPacket);
    for (;;) {
      pollfd pf{fd_, POLLIN, 0};
      if (::poll(&pf, 1, static_cast<int>(kLimit.count())) != 1) {
        ADD_FAILURE() << "no answer within the bound";
        return {};
      }
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      qdev::wire::Header h{};
      if (n >= static_cast<ssize_t>(sizeof h)) {
        std::memcpy(&h, buf.data(), sizeof h);
        return h;
      }
      if (n != 1) {
        return {};
      }
    }
  }
  bool open() {
    return send(qdev::wire::Op::kOpen, 1, qdev::wire::kFread | qdev::wire::kFwrite) &&
           result().error == 0;
  }

private:
  int fd_ = -1;
  sockaddr_un sa_{};
};

} // namespace hosttest
