// kvipserv end to end: the program in one namespace of a pair made for the test, a fake
// module in the other (its BOOTP and TFTP client side written here, its TCP side the
// emulated module). Needs root, iproute2 and a system that lets namespaces be made; skipped
// otherwise.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/capability.h>
#include <net/if.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "child_process.h"
#include "module_fixture.h"
#include "netns_pair.h"
#include "qdnet/ipserv.h"
#include "qdnet/socket_util.h"
#include "qdnet/vrn_exchange.h"
#include "qdtest/child_guard.h"
#include "qdtest/child_wait.h"
#include "qdtest/program_copy.h"
#include "temp_dir.h"

namespace nettest {
namespace {

namespace ip = qdnet::ipserv;
namespace bp = qdnet::ipserv::bootp;
using Bytes = std::vector<std::uint8_t>;

// The last line kvipserv prints before it waits; the tests wait for it so that the module's
// request goes out only once the server says it is waiting.
constexpr const char* kReady = "(This may take up to a minute.)\n";

// Each test builds a fresh namespace pair: kvipserv runs in A with the temporary directory as its
// working directory, and the fake module's sockets live in B, each kept in fds_ and closed in
// TearDown.
class IpservInNamespaces : public ::testing::Test {
protected:
  void SetUp() override {
    // Skips with the reason given when no namespace can be made here, before any pair exists.
    if (const std::string why = NetnsPair::unavailable(); !why.empty()) {
      GTEST_SKIP() << why;
    }
  }
  // Call as ASSERT_NO_FATAL_FAILURE(start()): a failure here ends only this function.
  void start(bool arp_b = false) {
    pair_ = std::make_unique<NetnsPair>(arp_b);
    ASSERT_TRUE(pair_->ok());
    const auto m = pair_->mac_b();
    // Eighteen bytes: six two-digit groups and five dashes make 17 characters, plus the
    // terminating null; this upper-case dashed form is what the tests pass to kvipserv.
    char t[18];
    std::snprintf(t, sizeof t, "%02X-%02X-%02X-%02X-%02X-%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    hw_text_ = t;
  }
  std::unique_ptr<Child> kvipserv(std::vector<std::string> args) {
    ChildSpec spec(KVIPSERV_PATH, std::move(args));
    spec.netns = pair_->a();
    // The working directory lets a relative firmware name such as fw.prm resolve inside the
    // temporary directory.
    spec.cwd = dir_.path();
    return std::make_unique<Child>(spec);
  }
  // A UDP socket of the fake module, in B, bound to `port` on B's interface.
  int module_socket(std::uint16_t port) {
    int fd = -1;
    // Made inside B so the socket is in B's namespace; SO_BROADCAST allows sending to
    // INADDR_BROADCAST, SO_BINDTODEVICE ties the socket to B's interface, and port 0 lets the
    // kernel choose the port.
    pair_->in(pair_->b(), [&] {
      fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
      ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, pair_->dev_b().c_str(),
                   static_cast<socklen_t>(pair_->dev_b().size()));
      const sockaddr_in at = qdnet::ipv4_address(htonl(INADDR_ANY), htons(port));
      EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0)
          << std::strerror(errno);
    });
    fds_.push_back(fd);
    return fd;
  }
  // The module's BOOTP request, broadcast from port 68.
  void send_request(int fd) {
    // A 300-byte request: op 1, hardware type 1, hardware length 6, one xid byte, the module's MAC
    // in chaddr and the standard magic cookie at offset 236, so the vendor area starts at 240.
    Bytes m(300, 0);
    m[bp::kOp] = 1;
    m[1] = 1;
    m[bp::kHlen] = 6;
    m[4] = 0x5a; // xid
    const auto mac = pair_->mac_b();
    std::copy(mac.begin(), mac.end(), m.begin() + bp::kChaddr);
    const std::uint8_t magic[4] = {99, 130, 83, 99};
    std::copy(magic, magic + 4, m.begin() + 236);
    request_ = m;
    const sockaddr_in to = qdnet::ipv4_address(htonl(INADDR_BROADCAST), htons(67));
    ASSERT_EQ(
        ::sendto(fd, m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 300)
        << std::strerror(errno);
  }
  // One datagram within the limit.
  Bytes receive(int fd, sockaddr_in* from) {
    // Waits at most kLimit; on a timeout it records a failure and returns an empty buffer, so
    // callers' size checks fail rather than indexing into it.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kLimit.count())) != 1) {
      ADD_FAILURE() << "nothing arrived";
      return {};
    }
    Bytes buf(1600);
    socklen_t len = sizeof *from;
    const ssize_t n =
        ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(from), &len);
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
  }
  in_addr_t field(const Bytes& m, std::size_t at) {
    in_addr_t v;
    // memcpy avoids an unaligned read; the address stays in network order, so it compares directly
    // with inet_addr results.
    std::memcpy(&v, &m[at], 4);
    return v;
  }
  void TearDown() override {
    for (int fd : fds_) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }

  TempDir dir_;
  std::unique_ptr<NetnsPair> pair_;
  std::string hw_text_;
  Bytes request_;
  std::vector<int> fds_;
};

// Root with ip may still be refused namespaces (a container without the capability, a
// chroot): the check finds out by trying, so that the tests skip rather than fail.
TEST(NetnsAvailability, RootWithoutTheCapabilityIsToldWhy) {
  // The child's trial needs a root that can otherwise make namespaces, so anything else skips.
  if (::geteuid() != 0 || !NetnsPair::unavailable().empty()) {
    GTEST_SKIP() << "needs root and network namespaces, to take the capability away";
  }
  const pid_t parent = ::getpid();
  const pid_t pid = qdtest::fork_child();
  ASSERT_GE(pid, 0) << std::strerror(errno);
  if (pid == 0) {
    qdtest::stay_with(parent);
    // Programs this process runs, ip among them, no longer get CAP_SYS_ADMIN.
    if (::prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0) != 0) {
      ::_exit(2);
    }
    const std::string why = NetnsPair::unavailable();
    ::_exit(why.starts_with("no network namespace can be made here: ") ? 0 : 1);
  }
  // The child exits 0 only for the expected message, 1 for any other text and 2 if the capability
  // could not be dropped.
  EXPECT_EQ(qdtest::wait_child(pid), 0);
}

// A system that makes a namespace but runs no command in it (a chroot whose root is no
// mount point) is found out too; the failing command is told on one line, and the trial's
// namespace goes again. An ip of the test's own plays that system, so any user runs this.
TEST(NetnsAvailability, ANamespaceNoCommandCanRunInIsToldWhyOnOneLine) {
  const TempDir dir;
  const std::string ip = dir / "ip";
  // The fake ip appends its arguments to the log on every run and fails only when its first
  // argument is -n, printing two lines on standard error.
  std::ofstream(ip) << "#!/bin/sh\necho \"$*\" >>'" << dir / "log"
                    << "'\n"
                    << "[ \"$1\" != -n ] || { echo 'mount --make-rslave / failed: Invalid "
                       "argument' >&2; echo 'and a second line' >&2; exit 1; }\n";
  ASSERT_EQ(::chmod(ip.c_str(), 0755), 0) << std::strerror(errno);
  const std::string probe = "qd" + std::to_string(::getpid()) + "probe";
  // The failing command and its status come first, then its two error lines joined by "; ".
  EXPECT_EQ(NetnsPair::try_namespace(ip),
            "a network namespace can be made here but not worked in: ip -n " + probe +
                " link set lo up failed (status 1): mount --make-rslave / failed: Invalid "
                "argument; and a second line");
  std::ifstream log(dir / "log");
  // Add, the failing command, then del: the trial removes its namespace even after the failure.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(log), {}),
            "netns add " + probe + "\n-n " + probe + " link set lo up\nnetns del " + probe + "\n");
}

TEST_F(IpservInNamespaces, ServesTheAddressTheOptionsAndTheFirmware) {
  ASSERT_NO_FATAL_FAILURE(start());
  Bytes image(1300);
  for (std::size_t i = 0; i < image.size(); ++i) {
    image[i] = static_cast<std::uint8_t>(i * 7);
  }
  std::ofstream(dir_ / "fw.prm", std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()),
             static_cast<std::streamsize>(image.size()));
  auto server = kvipserv(
      {"-store", "-host", NetnsPair::kAddrA, "-firmware", "fw.prm", hw_text_, NetnsPair::kAddrB});
  ASSERT_TRUE(server->await_out(kReady));

  const int bootpc = module_socket(68);
  send_request(bootpc);
  sockaddr_in from{};
  const Bytes reply = receive(bootpc, &from);
  const Bytes options{3, 1, 1, 1, 4, 127, 99, 0, 1}; // in command-line order
  // Length = 240 bytes of header and cookie + tag + length byte + 9 option bytes + end tag = 252,
  // which is options.size() + 243.
  ASSERT_EQ(reply.size(), options.size() + 243) << server->out();
  EXPECT_EQ(from.sin_port, htons(67));
  EXPECT_EQ(from.sin_addr.s_addr, ::inet_addr(NetnsPair::kAddrA));
  EXPECT_EQ(reply[bp::kOp], 2);
  EXPECT_EQ(field(reply, bp::kYiaddr), ::inet_addr(NetnsPair::kAddrB));
  std::optional<in_addr_t> own;
  // Computed inside A, where kvipserv runs, to give the address expected in siaddr.
  pair_->in(pair_->a(), [&] { own = ip::own_host_address(); });
  EXPECT_EQ(field(reply, bp::kSiaddr), own.value_or(0));
  EXPECT_STREQ(reinterpret_cast<const char*>(&reply[bp::kFile]), "fw.prm");
  // The options arrive as one option with tag 43 and length 9, and the reply ends with the end tag
  // 255.
  EXPECT_EQ(reply[240], 43);
  EXPECT_EQ(reply[241], options.size());
  EXPECT_TRUE(std::equal(options.begin(), options.end(), reply.begin() + 242));
  EXPECT_EQ(reply.back(), 255);
  // Bytes 1 to 11, hardware type through flags, must echo the request.
  EXPECT_TRUE(std::equal(request_.begin() + 1, request_.begin() + 12, reply.begin() + 1));
  // The module answers no ARP: the reply came through the entry kvipserv made.
  char mac[18];
  const auto m = pair_->mac_b();
  std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4],
                m[5]);
  // The lower-case, colon-separated MAC must appear in A's neighbour entry for B.
  EXPECT_NE(pair_->neighbour_a(NetnsPair::kAddrB).find(mac), std::string::npos);

  ASSERT_TRUE(server->await_out("Awaiting a TFTP request...\n"));
  const int tftp = module_socket(0);
  // A TFTP read request: opcode 1, the file name, a zero, the octet mode and a zero.
  Bytes rrq{0, 1};
  const std::string name = "fw.prm";
  rrq.insert(rrq.end(), name.begin(), name.end());
  rrq.insert(rrq.end(), {0, 'o', 'c', 't', 'e', 't', 0});
  const sockaddr_in server_at = qdnet::ipv4_address(::inet_addr(NetnsPair::kAddrA), htons(69));
  ASSERT_EQ(::sendto(tftp, rrq.data(), rrq.size(), 0, reinterpret_cast<const sockaddr*>(&server_at),
                     sizeof server_at),
            static_cast<ssize_t>(rrq.size()));
  Bytes got;
  // Each DATA packet (opcode 3) must come from port 69 and carry the next block number, big-endian
  // in bytes 2 and 3; its payload is appended and an ACK (opcode 4) with that number goes back to
  // the sender.
  for (unsigned block = 1;; ++block) {
    sockaddr_in data_from{};
    const Bytes data = receive(tftp, &data_from);
    ASSERT_GE(data.size(), 4u);
    EXPECT_EQ(data_from.sin_port, htons(69));
    ASSERT_EQ(data[1], 3);
    ASSERT_EQ(static_cast<unsigned>(data[2] << 8 | data[3]), block);
    got.insert(got.end(), data.begin() + 4, data.end());
    const Bytes ack{0, 4, data[2], data[3]};
    ASSERT_EQ(::sendto(tftp, ack.data(), 4, 0, reinterpret_cast<const sockaddr*>(&data_from),
                       sizeof data_from),
              4);
    // Only an empty DATA packet after block 1 ends the loop; any other packet is followed by
    // another receive.
    if (data.size() == 4 && block > 1) {
      break;
    }
  }
  EXPECT_EQ(got, image);
  EXPECT_EQ(server->wait(), 0);
  const std::string& out = server->out();
  for (const char* line :
       {"Got one--responding...\n", "Address successfully served.\n",
        "Starting to upload the firmware...\n", "Firmware successfully uploaded.\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << " in\n" << out;
  }
  EXPECT_EQ(out.find("SIOCSARP"), std::string::npos) << out;
  MemStream box;
  ip::print_store_box(box.file());
  // The box print_store_box writes for -store must stand directly before the line reporting the
  // address served.
  EXPECT_NE(out.find(box.text() + "Address successfully served.\n"), std::string::npos) << out;
}

TEST_F(IpservInNamespaces, ResetsTheModuleBeforeWaiting) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  // An emulated Lanvara module is started inside B at B's address on the VRN port, so that
  // kvipserv -reset reaches it.
  qdemu::LockedEngineHost host;
  qdemu::LanvaraOptions o;
  o.address = NetnsPair::kAddrB;
  o.port = qdnet::kVrnPort;
  qdemu::LanvaraModule module(host, o);
  int err = -1;
  pair_->in(pair_->b(), [&] { err = module.start(); });
  ASSERT_EQ(err, 0) << std::strerror(err);

  auto server = kvipserv({"-reset", hw_text_, NetnsPair::kAddrB});
  ASSERT_TRUE(server->await_out(kReady));
  EXPECT_EQ(server->out(), "Resetting the Lanvara module...\n"
                           "Awaiting a BOOTP request from HW address " +
                               std::string(ip::hwaddr2str(pair_->mac_b().data())) + "...\n" +
                               kReady);
  // The module must have counted exactly one reset within kLimit.
  EXPECT_TRUE(module.wait_for([](const auto& s) { return s.resets == 1; }, kLimit));

  const int bootpc = module_socket(68);
  send_request(bootpc);
  sockaddr_in from{};
  const Bytes reply = receive(bootpc, &from);
  // With no options the reply is the 240 bytes of header and cookie plus the end tag: 241.
  EXPECT_EQ(reply.size(), 241u);
  EXPECT_EQ(reply.back(), 255);
  EXPECT_EQ(server->wait(), 0);
  EXPECT_EQ(server->out().substr(server->out().find(kReady) + std::strlen(kReady)),
            "Got one--responding...\nAddress successfully served.\n");
}

TEST_F(IpservInNamespaces, AFailedResetIsReportedAndTheWaitGoesOn) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  // With no module listening at B the reset's connection is refused; the output must still start
  // with that report and go on to await the request.
  auto server = kvipserv({"-reset", hw_text_, NetnsPair::kAddrB});
  ASSERT_TRUE(server->await_out(kReady));
  EXPECT_EQ(server->out().rfind("Resetting the Lanvara module...\n"
                                "connect: Connection refused\n"
                                "Remote reset failed.  You will have to manually power cycle "
                                "the module.\n"
                                "Awaiting a BOOTP request",
                                0),
            0u)
      << server->out();
}

TEST_F(IpservInNamespaces, ThePortMustBeFreeAndItsOwnerPrivileged) {
  ASSERT_NO_FATAL_FAILURE(start());
  int held = -1;
  // A socket in A holding port 67 makes the first kvipserv run fail its bind and exit 1.
  pair_->in(pair_->a(), [&] {
    held = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in at = qdnet::ipv4_address(htonl(INADDR_ANY), htons(67));
    ASSERT_EQ(::bind(held, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  });
  fds_.push_back(held);
  auto busy = kvipserv({hw_text_, NetnsPair::kAddrB});
  EXPECT_EQ(busy->wait(), 1);
  EXPECT_EQ(busy->out(), "bind: Address already in use\n"
                         "Most likely there is a BOOTP server already running on this system.\n");
  ::close(held);
  fds_.pop_back();

  // A copy of the program runs under uid 65534, for which the test expects the bind to port 67 to
  // be refused.
  const qdtest::ProgramCopy copy(KVIPSERV_PATH, 65534);
  ChildSpec spec(copy.path(), {hw_text_, NetnsPair::kAddrB});
  spec.netns = pair_->a();
  spec.uid = 65534;
  std::string out, err;
  EXPECT_EQ(run_child(spec, &out, &err), 1);
  EXPECT_EQ(out, "bind: Permission denied\n"
                 "You will need root access to run this command on this system.\n");
}

} // namespace
} // namespace nettest
