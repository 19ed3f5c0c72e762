// Serving one connection on the kernel's CPU thread: reading requests, starting each as a
// kernel context, answering when it is done, and telling the program when its stream has
// become readable.
#include "connection.h"

#include <malloc.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "kemu/devopen.h"
#include "kemu/usermem.h"
#include "qdhost/node_server.h"
#include "remote_memory.h"

namespace qdhost {

namespace wire = qdev::wire;

static_assert(wire::kFread == FREAD && wire::kFwrite == FWRITE && wire::kFndelay == FNDELAY &&
              wire::kFnonblock == FNONBLOCK);
static_assert(wire::kPollIn == kemu::kPollIn && wire::kPollOut == kemu::kPollOut &&
              wire::kPollErr == kemu::kPollErr && wire::kPollHup == kemu::kPollHup);

namespace {

constexpr unsigned kReadable = kemu::kPollIn | kemu::kPollHup | kemu::kPollErr;
constexpr int kOpenFlags = FREAD | FWRITE | FNDELAY | FNONBLOCK;
constexpr unsigned kGone = EPOLLHUP | EPOLLERR | EPOLLRDHUP;
// Requests kept for reuse once the connections no longer need them.
constexpr std::size_t kKeepRequests = 1024;
// What a connection costs beside the bytes it holds, roughly, in the load.
constexpr std::size_t kConnectionLoad = 4096;
// A load below this leaves the memory where it is.
constexpr std::size_t kGiveBackAbove = 1 << 20;

wire::Op op_of(const Request& r) {
  return static_cast<wire::Op>(r.h.op);
}

bool exclusive(const Request& r) {
  return op_of(r) == wire::Op::kOpen || op_of(r) == wire::Op::kClose;
}

} // namespace

// ---- What the connections share ------------------------------------------------------------

// A request in use belongs to its connection's queues and slots, which give it back here.
ServerState::~ServerState() {
  drop_free_requests();
}

void ServerState::drop_free_requests() {
  while (free_requests != nullptr) {
    std::unique_ptr<Request> r(std::exchange(free_requests, free_requests->next));
  }
  free_count = 0;
}

Request* ServerState::take_request(Connection* c) {
  Request* r = free_requests;
  if (r != nullptr) {
    free_requests = r->next;
    --free_count;
  } else {
    r = std::make_unique<Request>().release();
  }
  r->next = nullptr;
  r->conn = c;
  return r;
}

void ServerState::give_request(Request* r) {
  if (free_count == kKeepRequests) {
    std::unique_ptr<Request> drop(r);
    return;
  }
  *r = Request{}; // its buffers go back to the pool
  r->next = free_requests;
  free_requests = r;
  ++free_count;
}

std::size_t ServerState::load() const {
  return buffered + connections * kConnectionLoad;
}

void ServerState::load_rose() {
  load_mark = std::max(load_mark, load());
}

// The heap keeps what is freed, so what many clients made the process hold would stay with
// it. Halving makes this a few times as a load goes, not once per client.
void ServerState::load_fell() {
  const std::size_t now = load();
  if ((load_mark >= kGiveBackAbove && now <= load_mark / 2) || (now == 0 && load_mark > 0)) {
    pool.release_free();
    drop_free_requests(); // spread among the pages the load used, they would keep them
    kernel.give_back_free();
    ::malloc_trim(0);
    load_mark = now;
  }
}

UserShare& ServerState::join(uid_t uid) {
  UserShare& u = users[uid];
  u.uid = uid;
  ++u.connections;
  return u;
}

void ServerState::leave(UserShare& u) {
  if (--u.connections == 0) {
    users.erase(u.uid);
  }
}

std::size_t ServerState::share(const UserShare& u) const {
  return budget / (holders + (u.held == 0 ? 1 : 0));
}

// Shares shrink as users come, while what those before hold stays: the cap keeps the total
// within a bound however many users come.
bool ServerState::below_share(const UserShare& u) const {
  return u.held + u.granted * wire::kMaxPacket < share(u) && buffered / 2 < budget;
}

void ServerState::refuse_call(const std::string& why) {
  ++calls_refused;
  if (std::string line = calls_told.pass(kernel.lbolt(), "refusing calls: " + why); !line.empty()) {
    log(line);
  }
}

// Under the mutex: a waiter that sees the end of the server may destroy it at once.
void ServerState::notify() {
  std::lock_guard<std::mutex> lk(mu);
  changed.notify_all();
}

void Connection::Queue::push(Request* r) {
  r->next = nullptr;
  (tail != nullptr ? tail->next : head) = r;
  tail = r;
}

Request* Connection::Queue::pop() {
  Request* r = head;
  head = r->next;
  if (head == nullptr) {
    tail = nullptr;
  }
  r->next = nullptr;
  return r;
}

// The stream's notify callback runs in a kernel context (on the CPU thread, as we do); it
// outlives neither the stream's open nor, through `conn`, the connection.
struct Connection::Readiness {
  Connection* conn = nullptr;
  kemu::StreamFile* file = nullptr;
  bool readable = false;

  void update() {
    if (file != nullptr) {
      readable = (file->poll() & kReadable) != 0;
    }
  }
  void on_notify() {
    update();
    if (readable && conn != nullptr) {
      conn->offer_notice();
    }
  }
};

Connection::Connection(ServerState& server, int fd, NodeInfo node, uid_t user)
    : server_(server), fd_(fd), node_(std::move(node)), ready_(std::make_shared<Readiness>()),
      user_(&server.join(user)) {
  ready_->conn = this;
  ++server_.connections;
  server_.load_rose();
}

Connection::~Connection() {
  ready_->conn = nullptr;
  ::close(fd_);
  leave_budget_queue();
  while (!waiting_.empty()) {
    server_.give_request(waiting_.pop());
  }
  while (!out_.empty()) {
    server_.give_request(out_.pop());
  }
  unhold(held_bytes_);
  server_.leave(*user_);
  if (!reading_) {
    --server_.paused;
  }
  if (!finished_) {
    --server_.connections;
  }
}

bool Connection::start() {
  watch_ = server_.kernel.watch(fd_, this);
  return watch_.want(EPOLLIN | EPOLLRDHUP);
}

// Held back by a bound, the socket is still watched for packets that come, edge-triggered,
// so that those it leaves unread do not wake the server again and again: an interrupt
// among them is taken (take_interrupts).
void Connection::watch() {
  if (!departed_) {
    const unsigned events = (reading_ ? unsigned{EPOLLIN} : unsigned{EPOLLIN | EPOLLET}) |
                            (writing_ ? unsigned{EPOLLOUT} : 0u);
    watch_.want(events | EPOLLRDHUP);
  }
}

void Connection::hang_up() {
  ::shutdown(fd_, SHUT_RDWR);
}

void Connection::shut_down() {
  hang_up();
  depart();
  // A close that began when the program left still has the departed program's bound.
  each_running([&](Request& r) {
    if (r.close) {
      bound_close(r);
    }
  });
}

// ---- Reading requests ----------------------------------------------------------------------

void Connection::ready(unsigned events) {
  ++server_.wakeups;
  if ((events & EPOLLOUT) != 0) {
    flush();
  }
  if (!reading_) {
    if ((events & kGone) != 0) {
      depart(); // gone while its socket was not read
    } else if ((events & EPOLLIN) != 0) {
      take_interrupts();
    }
    return;
  }
  // One packet per call: the kernel calls again while more wait, after the other sockets.
  if ((events & (EPOLLIN | kGone)) == 0) {
    return;
  }
  if (std::exchange(granted_, false)) {
    --user_->granted; // let in for this packet
    read_packet();
    return;
  }
  const UserShare& u = *user_;
  if (unread_.empty() && (server_.below_share(u) || u.held + u.granted == 0)) {
    read_packet(); // whatever it is
    return;
  }
  if (unread_.empty() && !scan_next()) {
    read_packet(); // none, or broken: reading tells
    return;
  }
  const Unread& head = unread_.front();
  if (head.taken || share_allows(head.len)) {
    read_packet();
  } else {
    wait_for_budget();
    offer_room(server_, *user_); // a budget of 0 lets one in when its user holds nothing
    take_interrupts();           // what needs no room
  }
}

// A signal reaches a program's calls whatever the connection holds, and a non-blocking write
// is not held for its user's share: what waits in a socket that is not read is looked at all
// the same, and what holds nothing is read.
void Connection::take_interrupts() {
  while (!departed_ && !reading_) {
    while (scan_next()) {
    }
    if (unread_.empty()) {
      return;
    }
    const Unread& head = unread_.front();
    if (head.taken) {
      read_packet();
    } else if (budget_held_ && !own_bound_ && nonblocking_write(head)) {
      read_packet(Take::kRefuse);
    } else {
      return;
    }
  }
}

// Looks at the next packet past those seen; false when there is none, the look ahead is full,
// or the system cannot peek past the head. An interrupt is acted on when seen: on the request
// it names if that is still unread before it (answered when read), else on the calls
// running, as when it is read.
bool Connection::scan_next() {
  if (departed_ || unread_.size() >= kScanPackets) {
    return false;
  }
  int offset = 0;
  for (const Unread& u : unread_) {
    offset += static_cast<int>(u.len);
  }
  // Set every time, 0 too: a peek offset left over would move the head's peek. It stays set
  // until put back, and moves with every later read and peek. Without one, the head only.
  if (::setsockopt(fd_, SOL_SOCKET, SO_PEEK_OFF, &offset, sizeof offset) != 0 && offset > 0) {
    return false;
  }
  wire::Header h{};
  const ssize_t n = ::recv(fd_, &h, sizeof h, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  const int head = -1;
  ::setsockopt(fd_, SOL_SOCKET, SO_PEEK_OFF, &head, sizeof head);
  if (n < static_cast<ssize_t>(sizeof h) || static_cast<std::size_t>(n) > wire::kMaxPacket) {
    return false; // none, or one whose reading ends the conversation
  }
  unread_.push_back({static_cast<std::uint32_t>(n), h.op, h.id, false});
  if (static_cast<wire::Op>(h.op) == wire::Op::kInterrupt) {
    unread_.back().taken = true;
    const auto target = static_cast<std::uint32_t>(h.a);
    const auto request = std::find_if(unread_.rbegin() + 1, unread_.rend(), [&](const Unread& u) {
      return u.id == target && static_cast<wire::Op>(u.op) != wire::Op::kInterrupt;
    });
    if (request != unread_.rend()) {
      request->taken = true;
    } else {
      interrupt(target);
    }
  }
  return true;
}

bool Connection::nonblocking_write(const Unread& u) const {
  return static_cast<wire::Op>(u.op) == wire::Op::kWrite && opened_ &&
         (delay_flags_ & (wire::kFndelay | wire::kFnonblock)) != 0;
}

void Connection::read_packet(Take how) {
  std::vector<std::byte>& in = server_.in_area;
  iovec iov{in.data(), in.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
    return;
  }
  Unread seen{};
  if (n >= 0 && !unread_.empty()) {
    seen = unread_.front();
    unread_.erase(unread_.begin());
  }
  // The end of the socket, a broken one, an oversized packet, one the kernel did not
  // vouch for, or nonsense: the program is gone or cannot be understood.
  const cmsghdr* c = n > 0 ? CMSG_FIRSTHDR(&msg) : nullptr;
  if (c == nullptr || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS ||
      c->cmsg_len != CMSG_LEN(sizeof(ucred)) || static_cast<std::size_t>(n) > wire::kMaxPacket) {
    depart();
    return;
  }
  ucred sender{};
  std::memcpy(&sender, CMSG_DATA(c), sizeof sender);
  if (seen.taken && static_cast<wire::Op>(seen.op) == wire::Op::kInterrupt) {
    held_changed(); // acted on when it was seen
    return;
  }
  if (!on_packet({in.data(), static_cast<std::size_t>(n)}, cred_of_sender(sender.uid, sender.gid),
                 seen.taken, how)) {
    depart();
    return;
  }
  held_changed();
}

// `ended`: a signal ended the request before it was read. Neither it nor a non-blocking write
// refused for want of room keeps anything: nothing was done.
bool Connection::on_packet(std::span<const std::byte> packet, const cred_t& cred, bool ended,
                           Take how) {
  wire::Header h{};
  if (packet.size() < sizeof h) {
    return false;
  }
  std::memcpy(&h, packet.data(), sizeof h);
  switch (static_cast<wire::Op>(h.op)) {
  case wire::Op::kInterrupt:
    interrupt(static_cast<std::uint32_t>(h.a));
    return true;
  case wire::Op::kStat: {
    Request* r = server_.take_request(this);
    ++held_requests_;
    r->h = h;
    r->b = node_.spec_type;
    answer_now(r, 0, static_cast<std::int64_t>(node_.dev));
    return true;
  }
  case wire::Op::kClose:
    interrupt_all(); // calls still blocked would keep the close waiting
    [[fallthrough]];
  case wire::Op::kOpen:
  case wire::Op::kRead:
  case wire::Op::kWrite:
  case wire::Op::kIoctl:
  case wire::Op::kSetFlags:
  case wire::Op::kPoll: {
    Request* r = server_.take_request(this);
    r->h = h;
    r->cred = cred;
    r->close = static_cast<wire::Op>(h.op) == wire::Op::kClose;
    if (ended) {
      ++held_requests_;
      answer_now(r, EINTR, -1); // a close too: its program lets go, and it is closed for it
      return true;
    }
    if (how == Take::kRefuse) {
      ++held_requests_;
      // As the stream head answers a write its flow control cannot take now.
      const bool nonblock = (delay_flags_ & wire::kFnonblock) != 0;
      answer_now(r, nonblock ? EAGAIN : 0, nonblock ? -1 : 0);
      return true;
    }
    r->payload = server_.pool.copy(packet.subspan(sizeof h));
    accept(r);
    return true;
  }
  default:
    return false;
  }
}

// ---- Carrying requests into the kernel -----------------------------------------------------

void Connection::accept(Request* r) {
  ++held_requests_;
  hold(r->payload.size());
  waiting_.push(r);
  try_start();
  held_changed();
}

template <class F> void Connection::each_running(F&& fn) {
  for (Request* r : running_) {
    if (r != nullptr) {
      fn(*r);
    }
  }
}

// In arrival order: an open or a close waits for the calls before it and runs alone.
void Connection::try_start() {
  while (!waiting_.empty() && running_count_ < kMaxRunning && !exclusive_) {
    Request* r = waiting_.head;
    if (exclusive(*r) && running_count_ > 0) {
      return;
    }
    waiting_.pop();
    switch (op_of(*r)) {
    case wire::Op::kOpen:
      if (opened_) {
        answer_now(r, EBUSY, -1); // one open per connection
        continue;
      }
      break;
    case wire::Op::kClose:
      if (!opened_) {
        answer_now(r, EBADF, -1);
        continue;
      }
      break;
    default:
      if (!opened_) {
        // A call the program gave up on before a close overtook it ends as interrupted.
        answer_now(r, r->interrupted ? EINTR : EBADF, -1);
        continue;
      }
      if (op_of(*r) == wire::Op::kRead &&
          (r->h.a < 0 || static_cast<std::size_t>(r->h.a) > wire::kMaxData)) {
        answer_now(r, EINVAL, -1);
        continue;
      }
      break;
    }
    start(r);
  }
}

void Connection::start(Request* r) {
  if (!admit(*r)) {
    answer_now(r, EAGAIN, -1);
    return;
  }
  // Both callables hold one pointer: std::function keeps them without the heap.
  r->ctx = server_.kernel.start([r] { r->conn->execute(*r); },
                                [r](bool completed) { r->conn->done(r, completed); }, r->cred);
  if (r->ctx == kemu::kNoStack && !r->close) {
    server_.shares.give(r->cred.cr_uid);
    server_.refuse_call("the host refused a stack for a kernel context");
    answer_now(r, EAGAIN, -1);
    return;
  }
  occupy(r);
  if (r->ctx == kemu::kNoStack) {
    wait_for_stack(r);
    return;
  }
  if (r->ctx == 0) {
    done(r, false); // the kernel is stopping
    return;
  }
  if (r->interrupted) {
    server_.kernel.post_signal(r->ctx); // the program gave up before the call began
  }
  if (r->close && departed_) {
    bound_close(*r);
  }
}

void Connection::occupy(Request* r) {
  for (Request*& slot : running_) {
    if (slot == nullptr) {
      slot = r;
      break;
    }
  }
  ++running_count_;
  exclusive_ = exclusive(*r);
}

void Connection::vacate(Request* r) {
  for (Request*& slot : running_) {
    if (slot == r) {
      slot = nullptr;
    }
  }
  --running_count_;
  if (exclusive(*r)) {
    exclusive_ = false;
  }
}

// Past the bound on calls in the kernel, or past its user's share of it, a call is refused.
bool Connection::admit(Request& r) {
  if (r.close) {
    return true; // room for it is kept beside the bound
  }
  const uid_t uid = r.cred.cr_uid;
  const CallShares& shares = server_.shares;
  switch (server_.shares.take(uid)) {
  case CallShares::Verdict::kTaken:
    return true;
  case CallShares::Verdict::kBound:
    server_.refuse_call(std::to_string(shares.bound()) +
                        " calls are in the kernel, the most this host allows");
    break;
  case CallShares::Verdict::kShare:
    server_.refuse_call("uid " + std::to_string(uid) + " has its share (" +
                        std::to_string(shares.share(uid)) + " of " +
                        std::to_string(shares.bound()) + ") of the calls in the kernel");
    break;
  }
  return false;
}

// A close must run, or its stream would stay open: it keeps its place (nothing overtakes
// it, and the connection does not end) and tries again a tick later; a context that ends
// meanwhile gives its stack back.
void Connection::wait_for_stack(Request* r) {
  server_.kernel.interrupt(
      [r] {
        r->conn->vacate(r);
        r->conn->start(r);
      },
      1);
}

// In the request's kernel context, as the program.
void Connection::execute(Request& r) {
  r.entered = true;
  ++server_.calls;
  server_.notify();
  switch (op_of(r)) {
  case wire::Op::kOpen: {
    const int err =
        kemu::open_device(node_.dev, static_cast<int>(r.h.a) & kOpenFlags, nullptr, file_);
    r.res = {err == 0 ? 0 : -1, err};
    if (err == 0) {
      ready_->file = &file_;
      file_.set_notify([ready = ready_] { ready->on_notify(); });
    }
    break;
  }
  case wire::Op::kClose:
    file_.set_notify({});
    ready_->file = nullptr;
    ready_->readable = false;
    r.res = {0, 0};
    file_.close();
    break;
  case wire::Op::kRead: {
    // The stream head copies into the server's one read area, and the bytes leave it before
    // this context can block again: contexts run one at a time and give the CPU up only
    // where they block, so no other read lands there meanwhile. What is kept is only what
    // came, however much the program asked for.
    const std::span<std::byte> area(server_.read_area.data(), static_cast<std::size_t>(r.h.a));
    r.res = file_.read(area);
    if (r.res.ok() && r.res.value > 0) {
      r.reply = server_.pool.copy(area.first(static_cast<std::size_t>(r.res.value)));
      hold(r.reply.size());
    }
    break;
  }
  case wire::Op::kWrite:
    r.res = file_.write(r.payload.span());
    break;
  case wire::Op::kIoctl: {
    RemoteMemory mem;
    if (!mem.parse(r.h.count, r.payload.span())) {
      r.res = {-1, EINVAL};
      break;
    }
    {
      kemu::UserMemoryScope scope(mem);
      r.res = file_.ioctl(static_cast<int>(r.h.a), static_cast<std::intptr_t>(r.h.b));
    }
    const std::vector<std::byte> writes = mem.writes(&r.count);
    r.reply = server_.pool.copy(writes);
    hold(r.reply.size());
    break;
  }
  case wire::Op::kSetFlags:
    file_.set_flags(static_cast<int>(r.h.a) & (FNDELAY | FNONBLOCK));
    r.res = {0, 0};
    break;
  case wire::Op::kPoll:
    r.res = {static_cast<long>(file_.poll()), 0};
    break;
  default:
    r.res = {-1, EINVAL};
    break;
  }
  ready_->update();
}

// On the CPU thread once the request's context has ended; completed false when the kernel
// unwound it (it is stopping).
void Connection::done(Request* r, bool completed) {
  if (r->entered) {
    --server_.calls;
    server_.notify();
  }
  if (!r->close) {
    server_.shares.give(r->cred.cr_uid);
  }
  vacate(r);
  if (r->bound != 0) {
    server_.kernel.cancel_interrupt(r->bound); // no bound may outlive its close
    r->bound = 0;
  }
  switch (op_of(*r)) {
  case wire::Op::kOpen:
    if (!completed && r->res.ok()) {
      r->res = {-1, EIO}; // the kernel is stopping; it takes the stream with it
    }
    opened_ = r->res.ok();
    if (opened_) {
      opener_ = r->cred;
      delay_flags_ = r->h.a & (wire::kFndelay | wire::kFnonblock);
    }
    break;
  case wire::Op::kClose:
    opened_ = false;
    r->res = {0, 0};
    break;
  case wire::Op::kSetFlags:
    if (completed) {
      delay_flags_ = r->h.a & (wire::kFndelay | wire::kFnonblock);
    }
    [[fallthrough]];
  case wire::Op::kPoll:
    if (!completed) {
      r->res = {-1, EIO};
    }
    break;
  default:
    break;
  }
  push_result(r);
  try_start();
  held_changed();
  maybe_finish();
}

void Connection::answer_now(Request* r, int error, std::int64_t a) {
  r->res = {static_cast<long>(a), error};
  push_result(r);
}

void Connection::release(Request* r) {
  --held_requests_;
  unhold(r->payload.size() + r->reply.size());
  server_.give_request(r);
}

// As a signal to a process: it reaches every call the program has in the kernel, its close
// too.
void Connection::interrupt(std::uint32_t id) {
  Request* target = nullptr;
  for (Request* r = waiting_.head; r != nullptr; r = r->next) {
    if (r->h.id == id) {
      target = r;
    }
  }
  each_running([&](Request& r) {
    if (r.h.id == id) {
      target = &r;
    }
  });
  if (target == nullptr) {
    return; // answered already: the signal came too late to matter
  }
  target->interrupted = true;
  each_running([&](Request& r) { server_.kernel.post_signal(r.ctx); });
}

// Every call but a close: a close goes on waiting for its output.
void Connection::interrupt_all() {
  for (Request* r = waiting_.head; r != nullptr; r = r->next) {
    if (!r->close) {
      r->interrupted = true;
    }
  }
  each_running([&](Request& r) {
    if (!r.close) {
      r.interrupted = true;
      server_.kernel.post_signal(r.ctx);
    }
  });
}

// A close nobody waits for any more (the program is gone, or qdhost is stopping) waits for
// its output a bounded time, as an exiting process's close does, then gets a signal: the
// driver then flushes and completes the close. A nearer bound replaces a farther one.
void Connection::bound_close(Request& r) {
  kemu::Kernel& k = server_.kernel;
  clock_t ticks = server_.drain_bound;
  if (server_.shutting_down) {
    ticks = std::min(ticks, kShutdownDrain);
  }
  const clock_t at = k.lbolt() + ticks;
  if (r.bound != 0) {
    if (r.bound_at <= at) {
      return;
    }
    k.cancel_interrupt(r.bound);
  }
  r.bound_at = at;
  r.bound = k.interrupt([&k, ctx = r.ctx] { k.post_signal(ctx); }, ticks);
}

// ---- Answering -----------------------------------------------------------------------------

// Results go in the order the calls finish; one that finds the socket full waits, with those
// after it, until the program reads.
void Connection::push_result(Request* r) {
  if (departed_) {
    release(r);
    return;
  }
  if (out_.empty() && send_result(*r)) {
    release(r);
    after_result();
    return;
  }
  out_.push(r);
  if (!writing_) {
    writing_ = true;
    watch();
  }
}

bool Connection::send_result(const Request& r) {
  wire::Header h{};
  h.op = static_cast<std::uint32_t>(wire::Op::kResult);
  h.id = r.h.id;
  h.a = r.res.value;
  h.b = r.b;
  h.error = r.res.error;
  h.count = r.count;
  iovec iov[2] = {{&h, sizeof h}, {r.reply.data(), r.reply.size()}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = r.reply.empty() ? 1 : 2;
  for (;;) {
    if (::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) {
      return true;
    }
    if (errno == EAGAIN) {
      return false;
    }
    if (errno != EINTR) {
      return true; // the program is gone: its socket tells us so
    }
  }
}

// The program reads every earlier packet before it sees a result, so any notice sent before
// is consumed by then; a fresh one follows if the stream is still readable.
void Connection::after_result() {
  notice_out_ = false;
  if (opened_ && ready_->readable) {
    send_notice();
  }
}

void Connection::offer_notice() {
  // Not while a request is unanswered: a program waiting for a result discards notices, and
  // the one after its result tells it.
  if (held_requests_ == 0 && !departed_ && opened_ && ready_->readable && !notice_out_) {
    send_notice();
  }
}

void Connection::send_notice() {
  if (!out_.empty()) {
    notice_wanted_ = true; // after the results ahead of it
    return;
  }
  const unsigned char b = wire::kReady;
  for (;;) {
    if (::send(fd_, &b, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
      notice_out_ = true;
      return;
    }
    if (errno == EAGAIN) {
      notice_wanted_ = true;
      if (!writing_) {
        writing_ = true;
        watch();
      }
      return;
    }
    if (errno != EINTR) {
      return;
    }
  }
}

void Connection::flush() {
  while (!out_.empty()) {
    if (!send_result(*out_.head)) {
      return;
    }
    release(out_.pop());
    after_result();
  }
  if (std::exchange(notice_wanted_, false)) {
    offer_notice();
  }
  if (out_.empty() && !notice_wanted_ && writing_) {
    writing_ = false;
    watch();
  }
  held_changed();
}

// ---- Bounds and the end --------------------------------------------------------------------

// On the CPU thread only; the atomics are for the readers of the statistics.
void Connection::hold(std::size_t n) {
  if (n > 0 && user_->held == 0) {
    ++server_.holders;
  }
  user_->held += n;
  held_bytes_ += n;
  server_.buffered += n;
  server_.buffered_now = server_.buffered;
  if (server_.buffered > server_.buffered_peak) {
    server_.buffered_peak = server_.buffered;
  }
  if (held_bytes_ > server_.held_peak) {
    server_.held_peak = held_bytes_;
  }
  server_.load_rose();
}

void Connection::unhold(std::size_t n) {
  const bool capped = server_.buffered / 2 >= server_.budget;
  user_->held -= n;
  if (n > 0 && user_->held == 0) {
    --server_.holders;
    server_.room_for_all = true;
  }
  held_bytes_ -= n;
  server_.buffered -= n;
  server_.buffered_now = server_.buffered;
  if (capped && server_.buffered / 2 < server_.budget) {
    server_.room_for_all = true;
  }
  server_.load_fell();
}

// Past its user's share a connection that holds anything is not read, nor one whose next
// request brings more than a small one: a program of that user that floods nothing still has
// its opens, status requests, reads and short writes served at once, and a flood of new
// clients adds little. A user that holds nothing is read whatever, so that none waits for
// ever (a budget of 0 too).
bool Connection::share_allows(std::size_t len) const {
  const UserShare& u = *user_;
  return server_.below_share(u) || u.held + u.granted == 0 ||
         (held_bytes_ == 0 && len <= kSmallPacket);
}

// Its own bound first, then its user's share. One held for the share that no longer holds
// anything is read again at once (should it bring a large request, it waits once more).
void Connection::held_changed() {
  if (!departed_) {
    own_bound_ = held_requests_ >= kHeldRequests || held_bytes_ >= kHeldBytes;
    if (!own_bound_ && !budget_held_ && held_bytes_ > 0 && !server_.below_share(*user_)) {
      wait_for_budget(); // spares a wake-up that would not read
    } else if (budget_held_ && held_bytes_ == 0) {
      leave_budget_queue();
    }
    set_reading(!own_bound_ && !budget_held_);
  }
  offer_room(server_, *user_);
}

void Connection::set_reading(bool on) {
  if (on == reading_) {
    return;
  }
  reading_ = on;
  if (on) {
    --server_.paused;
  } else {
    ++server_.paused;
    if (std::exchange(granted_, false)) {
      --user_->granted; // the room it was let in for goes to others
    }
  }
  watch();
  server_.notify();
}

// Last in its user's queue.
void Connection::wait_for_budget() {
  UserShare& u = *user_;
  if (!budget_held_) {
    budget_held_ = true;
    budget_prev_ = u.last;
    (budget_prev_ != nullptr ? budget_prev_->budget_next_ : u.first) = this;
    u.last = this;
  }
  set_reading(false);
}

void Connection::leave_budget_queue() {
  UserShare& u = *user_;
  if (std::exchange(granted_, false)) {
    --u.granted;
  }
  if (!budget_held_) {
    return;
  }
  budget_held_ = false;
  (budget_prev_ != nullptr ? budget_prev_->budget_next_ : u.first) = budget_next_;
  (budget_next_ != nullptr ? budget_next_->budget_prev_ : u.last) = budget_prev_;
  budget_prev_ = budget_next_ = nullptr;
}

// Out of the queue and read again. One whose next packet is waiting may read it whatever
// comes meanwhile, and counts against the room until it has; one with nothing to send takes
// none, and is held again should it send while the share is spent.
void Connection::resume_for_budget() {
  leave_budget_queue();
  std::byte b;
  const bool pending = ::recv(fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT) >= 0 || errno != EAGAIN;
  if (pending) {
    granted_ = true;
    ++user_->granted;
  }
  set_reading(!own_bound_);
}

// Each connection let in may read a packet of the largest size; with nothing held by its
// user and none let in, one goes in whatever the share.
void Connection::offer_room(ServerState& s, UserShare& u) {
  const auto offer = [&s](UserShare& v) {
    while (v.first != nullptr && (s.below_share(v) || v.held + v.granted == 0)) {
      v.first->resume_for_budget();
    }
  };
  offer(u);
  if (std::exchange(s.room_for_all, false)) {
    for (auto& [uid, v] : s.users) {
      offer(v);
    }
  }
}

void Connection::depart() {
  if (departed_) {
    return;
  }
  departed_ = true;
  watch_.unwatch();
  unread_.clear();
  leave_budget_queue();
  if (!reading_) {
    reading_ = true;
    --server_.paused;
  }
  while (!waiting_.empty()) {
    release(waiting_.pop());
  }
  while (!out_.empty()) {
    release(out_.pop());
  }
  interrupt_all();
  each_running([&](Request& r) {
    if (r.close) {
      bound_close(r); // the program's own close, now nobody's
    }
  });
  offer_room(server_, *user_);
  maybe_finish();
}

void Connection::maybe_finish() {
  if (!departed_ || finished_ || running_count_ > 0) {
    return;
  }
  if (opened_ && !closing_departed_) {
    // A program that dies closes its device, as an exiting process does.
    closing_departed_ = true;
    Request* r = server_.take_request(this);
    ++held_requests_;
    r->h.op = static_cast<std::uint32_t>(wire::Op::kClose);
    r->h.id = kDepartedClose;
    r->cred = opener_;
    r->close = true;
    start(r);
    return;
  }
  finished_ = true;
  server_.retire(this); // counts it out
}

} // namespace qdhost
