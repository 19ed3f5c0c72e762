// The kernel object: its lifetime (one at a time per process), orderly shutdown, the
// report list, and the calls with which tests and the host drive the CPU and the clock.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <optional>

#include "kemu/host_log.h"
#include "kernel_impl.h"

using namespace kemu::detail;
using Impl = kemu::Kernel::Impl;

namespace kemu {

namespace {
// The one live kernel; the constructor claims it with a compare-and-swap and the destructor clears
// it only after the Impl is gone, so Kernel::current() still finds it while shutdown code runs.
std::atomic<Kernel*> g_kernel{nullptr};

// Virtual time starts at a fixed date so that TIME reads the same on every run.
constexpr std::int64_t kVirtualEpoch = 946684800; // 2000-01-01T00:00:00Z
} // namespace

// Real clock: checks the speed, takes the wall time, makes the reactor and starts the CPU's
// thread. Virtual clock: no thread and no reactor, and the wall time is the fixed epoch.
Impl::Impl(KernelOptions o) : opts(std::move(o)), boot(std::chrono::steady_clock::now()) {
  if (opts.clock == ClockMode::kReal) {
    if (!(opts.speed > 0)) {
      fatal("real clock speed must be positive");
    }
    wall_boot = static_cast<std::int64_t>(std::time(nullptr));
    reactor = Reactor::make();
    if (!reactor) {
      fatal("cannot make the CPU thread's descriptors");
    }
    cpu_thread = std::thread([this] { cpu_main(); });
    cpu_id = cpu_thread.get_id();
  } else {
    wall_boot = kVirtualEpoch;
  }
}

Impl::~Impl() = default;

// With m held: the log only takes the line (qdhost's is buffered; written elsewhere).
void Impl::report(std::string what) {
  // Called with m held; the log line goes out before the report is stored.
  log_text("kernel: " + what + "\n");
  reports.push_back(Report{std::move(what)});
}

void Impl::reportf(const char* fmt, ...) {
  char buf[512];
  std::va_list ap;
  va_start(ap, fmt);
  // Messages longer than 511 characters are cut short.
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  report(buf);
}

void Impl::do_shutdown() {
  Lock lk(m);
  // A second shutdown, such as the destructor after shutdown(), returns at once.
  if (stopping) {
    return;
  }
  if (self() != nullptr) {
    fatal("the kernel cannot be stopped from inside a kernel context");
  }
  stopping = true;
  // Deferred start()ed contexts join the queue first, so the kill below reaches them too.
  admit_deferred();

  // Give every context up: each unwinds from where it is blocked, in queue order.
  std::vector<kthread*> ctxs;
  for (auto& [id, t] : live) {
    ctxs.push_back(t);
  }
  // All unfinished contexts are reported before any is killed, so the reports list them in live
  // order.
  for (kthread* t : ctxs) {
    report(describe(t) + " at shutdown");
  }
  for (kthread* t : ctxs) {
    kill(t);
  }
  const bool real = opts.clock == ClockMode::kReal;
  std::optional<Drive> drive; // virtual clock: until the workers have ended
  // Real clock: the CPU's thread unwinds the killed contexts while this thread waits for live to
  // empty. Virtual clock: this thread takes the CPU role and runs them itself.
  if (real) {
    kick();
    waiters_cv.wait(lk, [this] { return live.empty(); });
  } else {
    drive.emplace(*this, lk);
    run_ready(lk);
    if (!live.empty()) {
      fatal("a context could not be unwound at shutdown");
    }
  }

  std::size_t callouts = 0;
  std::size_t others = 0;
  for (auto& [seq, w] : works) {
    ++(w.callout ? callouts : others);
  }
  if (callouts != 0) {
    reportf("%zu callout(s) still pending at shutdown", callouts);
  }
  if (others != 0) {
    reportf("%zu interrupt work item(s) still pending at shutdown", others);
  }
  // The work items are moved out so that their captured functions are destroyed later, with m
  // released.
  std::vector<Work> dead;
  for (auto& [seq, w] : works) {
    dead.push_back(std::move(w));
  }
  works.clear();
  timed.clear();
  ready.clear();
  user_ready.clear();
  turns.clear();

  std::thread cpu;
  if (real) {
    cpu_exit = true;
    // Forcing cpu_sleeping makes wake_cpu() signal the reactor even while the thread is busy.
    cpu_sleeping = true; // wake it whatever it is doing
    wake_cpu();
    cpu = std::move(cpu_thread);
  } else {
    end_workers();
    drive.reset();
  }
  lk.unlock();
  // Joined with m released, because the CPU's thread needs m to see cpu_exit and return.
  if (cpu.joinable()) {
    cpu.join();
    reactor->close();
  }
  dead.clear(); // captured state may call into the kernel as it goes
  lk.lock();
  // Memory is freed only after every context and work item is gone.
  free_all_kmem();
  stopped = true;
}

// ---- Kernel ----------------------------------------------------------------------------------

Kernel::Kernel(KernelOptions opts) {
  Kernel* expected = nullptr;
  if (!g_kernel.compare_exchange_strong(expected, this)) {
    fatal("a second Kernel was created while one is alive");
  }
  impl_ = std::make_unique<Impl>(std::move(opts));
}

Kernel::~Kernel() {
  impl_->do_shutdown();
  {
    Impl::Lock lk(impl_->m);
    // Task handles that outlive the kernel see it gone and finished, rather than a dangling Impl.
    for (const auto& link : impl_->links) {
      link->k = nullptr;
      link->t = nullptr;
      link->finished = true;
    }
  }
  impl_.reset();
  g_kernel.store(nullptr);
}

Kernel& Kernel::current() {
  Kernel* k = g_kernel.load();
  if (k == nullptr) {
    fatal("a kernel interface was called while no Kernel exists");
  }
  return *k;
}

bool Kernel::exists() {
  return g_kernel.load() != nullptr;
}

void Kernel::shutdown() {
  impl_->do_shutdown();
}

WorkId Kernel::interrupt(std::function<void()> fn, clock_t ticks) {
  Work w;
  // The sequence number is taken before the lock; it is also the returned WorkId.
  w.seq = next_seq();
  w.fn = std::move(fn);
  Impl::Lock lk(impl_->m);
  return impl_->queue_work(std::move(w), ticks);
}

WorkId Kernel::interrupt(void (*fn)(void*), void* arg, clock_t ticks) {
  Work w;
  w.seq = next_seq();
  w.func = fn;
  w.arg = arg;
  Impl::Lock lk(impl_->m);
  return impl_->queue_work(std::move(w), ticks);
}

WorkId Kernel::interrupt_or_request(std::function<void()> fn, clock_t ticks) {
  const WorkId id = interrupt(std::move(fn), ticks);
  Impl& k = *impl_;
  // Only timed work on the real clock can be brought forward. The erase drops ids whose work has
  // already started, so the list does not grow without bound.
  if (k.opts.clock == ClockMode::kReal && ticks > 0) {
    // Should it have run meanwhile, bring_forward finds it gone.
    Impl::Lock lk(k.m);
    std::erase_if(k.early_works, [&](std::uint64_t seq) { return !k.works.contains(seq); });
    k.early_works.push_back(id);
  }
  return id;
}

bool Kernel::cancel_interrupt(WorkId id) {
  // Declared before the lock so that the moved-out function is destroyed after m is released.
  Work dead;
  Impl::Lock lk(impl_->m);
  auto it = impl_->works.find(id);
  // Callouts share this table but are never cancelled here.
  if (it == impl_->works.end() || it->second.callout) {
    return false;
  }
  // The timed key pairs the due tick with the work's sequence number, which is the WorkId.
  impl_->timed.erase({it->second.due, id});
  dead = std::move(it->second);
  impl_->works.erase(it);
  lk.unlock();
  return true;
}

HostWatch Kernel::watch(int fd, HostWatcher* w) {
  // There is no reactor on the virtual clock, so the handle is empty.
  return impl_->reactor ? impl_->reactor->watch(fd, w) : HostWatch{};
}

namespace {
void not_in_context(const char* what) {
  // Driving from inside a context would wait for the CPU that the context itself holds.
  if (self() != nullptr) {
    fatal("Kernel::%s called from inside a kernel context", what);
  }
}
} // namespace

void Kernel::settle() {
  not_in_context("settle");
  Impl& k = *impl_;
  Impl::Lock lk(k.m);
  Impl::Drive drive(k, lk);
  k.wait_idle(lk);
}

void Kernel::advance(clock_t ticks) {
  not_in_context("advance");
  Impl& k = *impl_;
  Impl::Lock lk(k.m);
  if (k.opts.clock != ClockMode::kVirtual) {
    k.report("advance() used on the real clock");
    return;
  }
  Impl::Drive drive(k, lk);
  k.wait_idle(lk);
  // For example, advance(3) settles, then three times raises lbolt by one, releases what fell due
  // and settles again.
  for (clock_t i = 0; i < ticks; ++i) {
    ++k.lbolt;
    k.release_due();
    k.wait_idle(lk);
  }
}

bool Kernel::run_until(const std::function<bool()>& pred, clock_t limit) {
  not_in_context("run_until");
  Impl& k = *impl_;
  Impl::Lock lk(k.m);
  if (k.opts.clock == ClockMode::kVirtual) {
    // The `true` has pred evaluated with m released.
    return k.run_virtual(pred, true, limit, lk);
  }
  return k.run_real(pred, true, limit, lk);
}

clock_t Kernel::lbolt() const {
  Impl::Lock lk(impl_->m);
  // On the real clock lbolt is brought up to the wall clock before it is read.
  impl_->sync();
  return impl_->lbolt;
}

ClockMode Kernel::clock_mode() const {
  return impl_->opts.clock;
}

void Kernel::report(std::string what) {
  Impl::Lock lk(impl_->m);
  impl_->report(std::move(what));
}

std::vector<Report> Kernel::take_reports() {
  Impl::Lock lk(impl_->m);
  // Empties the list, so the same report is never returned twice.
  return std::exchange(impl_->reports, {});
}

std::size_t Kernel::report_count() const {
  Impl::Lock lk(impl_->m);
  return impl_->reports.size();
}

} // namespace kemu
