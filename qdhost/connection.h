// One program's open of one node: its socket, its stream, and its requests on their way
// through the kernel. Internal to the node server.
//
// Everything here runs on the kernel's CPU thread: the socket's watch callback, each
// request's kernel context (Kernel::start), the callback that answers once a context is
// done, and the connection's making and destruction by the server, also when it stops. So
// nothing is locked but what other threads read (ServerState's counters), and a request
// waiting in the kernel holds no host thread.
//
// A request is read, becomes a context, and its result is sent when the context is done. It
// runs with the credentials the kernel attached to its packet: those of the process that
// sent it, whoever opened the connection (a descriptor may be passed on, or its program may
// change its ids).
// Per connection at most kMaxRunning requests are in the kernel at once, an open or a
// close alone; the rest wait in arrival order. Requests read and not yet answered are
// bounded (kHeldRequests, kHeldBytes of what came with them and what goes back): past the
// bound the socket is not read until they drain, so a program that queues without end
// only fills its own socket.
// On top of that, one budget for what all connections hold together, shared among the users
// holding anything: each user's connections (the user whose process connected) may hold
// budget / n together, n the users holding anything, a newcomer counted, so that a lone user
// has all of it and a newcomer is read at once. Past its share a user's connection that holds
// anything is not read, while one that holds nothing still is, for requests up to
// kSmallPacket (a status request is not held by its own user's flood); a user holding
// nothing is read one packet whatever. Those held wait in their user's queue and are read
// again, oldest first, as the user's holdings fall or the shares grow. Besides, no user
// holding anything is read while all together hold twice the budget.
// What a held connection sends is still looked at, a few dozen packets from the head of its
// socket: an interrupt is acted on at once, a request it ends is read and answered EINTR
// when it reaches the head, and a non-blocking write the share cannot take is answered as
// the stream head answers one its flow control cannot (EAGAIN, or 0 for FNDELAY).
// Calls in the kernel are bounded for all connections together, and per user (call_bound.h):
// past either a call is answered EAGAIN at once, and so is one the kernel has no stack for;
// a close is never refused (it waits for a stack).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "byte_pool.h"
#include "call_bound.h"
#include "kemu/host_watch.h"
#include "kemu/kernel.h"
#include "kemu/streamhead.h"
#include "ksys/cred.h"
#include "ksys/time.h"
#include "qdev/wire.h"
#include "rate_limited_log.h"

namespace qdhost {

// How long a close may wait for its output once qdhost is stopping, at most.
inline constexpr clock_t kShutdownDrain = 5 * hz;
// Requests of one connection in the kernel at once.
inline constexpr std::size_t kMaxRunning = 4;
// Requests read and not yet answered, and their bytes, past which a socket is not read.
inline constexpr std::size_t kHeldRequests = 16;
inline constexpr std::size_t kHeldBytes = 256 * 1024;
// The largest packet read past its user's share, from a connection that holds nothing.
inline constexpr std::size_t kSmallPacket = 4096;
// Packets of a socket not read looked at ahead of the head, at most.
inline constexpr std::size_t kScanPackets = 32;

class Connection;

// One request, from its packet to its result. Pooled by the server.
struct Request {
  qdev::wire::Header h{};
  Bytes payload; // what came with it: write data, ioctl regions
  Bytes reply;   // what goes back with the result: read data, ioctl writes
  cred_t cred{}; // its sender's, as the kernel attests them
  kemu::IoResult res{-1, EIO};
  std::int64_t b = 0;       // the result's b
  std::uint32_t count = 0;  // the result's count
  kemu::ContextId ctx = 0;  // the context running it, once started
  bool entered = false;     // its code began in the kernel
  bool interrupted = false; // the program gave up on it
  bool close = false;       // the stream's close (the program's, or a departed program's)
  kemu::WorkId bound = 0;   // queued signal that ends a close's wait for output
  clock_t bound_at = 0;
  Connection* conn = nullptr;
  Request* next = nullptr; // in a queue, or the free list
};

// One user's part of the budget: what its connections hold, and those held for its share
// (oldest first), those let read again whose next packet has not been read yet counted apart.
struct UserShare {
  uid_t uid = 0;
  std::size_t connections = 0; // the record goes with the last
  std::size_t held = 0;
  std::size_t granted = 0;
  Connection* first = nullptr;
  Connection* last = nullptr;
};

// What the connections of one server share with it; the CPU thread's, but for the counters
// and the log, which other threads read.
struct ServerState {
  ServerState(kemu::Kernel& k, clock_t bound, std::size_t max_buffered)
      : kernel(k), drain_bound(bound), budget(max_buffered) {}
  ~ServerState();
  kemu::Kernel& kernel;
  const clock_t drain_bound;  // a departed program's close waits for output this long
  bool shutting_down = false; // then closes wait kShutdownDrain at most

  BytePool pool;
  std::vector<std::byte> in_area;   // where every packet lands first
  std::vector<std::byte> read_area; // where every read lands first (see Connection::execute)
  // Requests not in use, a bounded number of them; the rest go back to the heap.
  Request* free_requests = nullptr;
  std::size_t free_count = 0;
  Request* take_request(Connection* c);
  void give_request(Request* r);
  void drop_free_requests();

  // The budget: bytes all connections hold, and each user's share of it.
  const std::size_t budget;
  std::size_t buffered = 0;
  std::unordered_map<uid_t, UserShare> users;
  std::size_t holders = 0;   // users holding anything
  bool room_for_all = false; // the shares grew, or the total fell below its cap
  UserShare& join(uid_t uid);
  void leave(UserShare& u);
  std::size_t share(const UserShare& u) const;
  bool below_share(const UserShare& u) const;

  // Calls in the kernel, but closes; those refused are told in the log.
  CallShares shares;
  RateLimitedLog calls_told;
  void refuse_call(const std::string& why);

  // Memory goes back to the system once the load has halved: the load is what the
  // connections hold and their number, the mark the highest load since memory last went.
  std::size_t load_mark = 0;
  std::size_t load() const;
  void load_rose();
  void load_fell();

  // Watched by other threads (tests, stop()).
  std::mutex mu;
  std::condition_variable changed;
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> calls{0};         // requests whose code runs in the kernel
  std::atomic<std::size_t> paused{0};        // connections not read for their bound
  std::atomic<std::size_t> held_peak{0};     // most bytes one connection ever held
  std::atomic<std::size_t> buffered_now{0};  // bytes all connections hold
  std::atomic<std::size_t> buffered_peak{0}; // the most they ever held together
  std::atomic<std::uint64_t> wakeups{0};     // watch callbacks run
  std::atomic<std::uint64_t> refused{0};     // clients turned away
  std::atomic<std::uint64_t> calls_refused{0};
  void notify();
  std::function<void(const std::string&)> log;
  // A connection has ended: the server counts it out and destroys it when it next runs.
  std::function<void(Connection*)> retire;
};

struct NodeInfo {
  std::string name;
  dev_t dev;
  int spec_type;
};

class Connection final : private kemu::HostWatcher {
public:
  // `user`: whose share of the budget it takes (the uid of the process that connected).
  Connection(ServerState& server, int fd, NodeInfo node, uid_t user);
  // Only once finished() (or with the kernel gone).
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts reading; false when the kernel would not watch the socket.
  bool start();
  // qdhost is stopping: every call waiting in the kernel gets a signal at once, a close
  // waiting for output gets one after kShutdownDrain at most, and the program is hung up.
  void shut_down();
  bool finished() const { return finished_; }

private:
  struct Readiness; // what the stream's notify callback shares with us
  // Requests are numbered from 1: the close made for a departed program runs as this one.
  static constexpr std::uint32_t kDepartedClose = 0;

  // A packet in the socket not read yet, as a look ahead of the head saw it.
  struct Unread {
    std::uint32_t len = 0;
    std::uint32_t op = 0;
    std::uint32_t id = 0;
    bool taken = false; // an interrupt acted on, or a request one ended: read whatever holds
  };
  // How a packet read is dealt with.
  enum class Take { kServe, kRefuse }; // kRefuse: a non-blocking write with no room

  struct Queue {
    Request* head = nullptr;
    Request* tail = nullptr;
    bool empty() const { return head == nullptr; }
    void push(Request* r);
    Request* pop();
  };

  // The socket.
  void ready(unsigned events) override;
  void read_packet(Take how = Take::kServe);
  void take_interrupts();
  bool scan_next();
  bool nonblocking_write(const Unread& u) const;
  bool on_packet(std::span<const std::byte> packet, const cred_t& cred, bool ended, Take how);
  void watch();
  void depart();
  void hang_up();

  // Requests.
  void accept(Request* r);
  void try_start();
  void start(Request* r);
  bool admit(Request& r);
  void occupy(Request* r); // its place among those running
  void vacate(Request* r);
  void wait_for_stack(Request* r);
  void execute(Request& r); // in the request's context
  void done(Request* r, bool completed);
  void answer_now(Request* r, int error, std::int64_t a);
  void release(Request* r);
  void interrupt(std::uint32_t id);
  void interrupt_all();
  void bound_close(Request& r);
  template <class F> void each_running(F&& fn);

  // Answers and readiness notices.
  void push_result(Request* r);
  bool send_result(const Request& r);
  void after_result();
  void offer_notice();
  void send_notice();
  void flush();

  void hold(std::size_t n);
  void unhold(std::size_t n);
  bool share_allows(std::size_t len) const;
  void held_changed();
  void set_reading(bool on);
  void wait_for_budget();
  void leave_budget_queue();
  void resume_for_budget();
  // Reads again connections held for their user's share, oldest first, while it has room:
  // the user's, and every user's when the shares grew.
  static void offer_room(ServerState& server, UserShare& u);
  void maybe_finish();

  ServerState& server_;
  const int fd_;
  const NodeInfo node_;
  std::shared_ptr<Readiness> ready_;
  kemu::StreamFile file_;
  bool opened_ = false;
  cred_t opener_{}; // a departed program's close runs with the credentials of the open
  // kFndelay, kFnonblock: the stream's, from the open and kSetFlags.
  std::int64_t delay_flags_ = 0;
  UserShare* user_;
  std::vector<Unread> unread_; // from the head of the socket on, kScanPackets at most

  Queue waiting_;                   // read, not started
  Request* running_[kMaxRunning]{}; // in the kernel
  std::size_t running_count_ = 0;
  bool exclusive_ = false; // an open or a close runs
  Queue out_;              // answered, waiting for room in the socket
  std::size_t held_requests_ = 0;
  std::size_t held_bytes_ = 0;

  bool reading_ = true;      // the socket is read (not held back by a bound)
  bool own_bound_ = false;   // past its own bound
  bool budget_held_ = false; // in its user's queue for the share
  bool granted_ = false;     // let read again for the share, its packet not yet read
  Connection* budget_prev_ = nullptr;
  Connection* budget_next_ = nullptr;
  bool writing_ = false;  // waiting for room in the socket
  bool departed_ = false; // the program went away, or qdhost hung it up
  bool closing_departed_ = false;
  bool notice_out_ = false;    // a readiness notice the program has not read past yet
  bool notice_wanted_ = false; // one could not be sent yet
  bool finished_ = false;
  kemu::HostWatch watch_; // the socket; last, so that it goes first
};

} // namespace qdhost
