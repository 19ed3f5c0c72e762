// User contexts (call() and spawned tasks, each a fiber of its own),
// what a context knows about itself (credentials, signals), and the queries layer code
// uses to find out what it runs in.
#include <algorithm>
#include <cerrno>
#include <exception>

#include "kernel_impl.h"
#include "ksys/cred.h"

using namespace kemu::detail;
using Impl = kemu::Kernel::Impl;

namespace kemu {

// ---- call() ----------------------------------------------------------------------------------

bool Kernel::call(const std::function<void()>& fn, Wait wait, const cred_t& cred) {
  // From inside a context, fn runs directly on the caller's context; no new context is made and
  // the result is always true.
  if (self() != nullptr) {
    fn();
    return true;
  }
  Impl& k = *impl_;
  // The context lives in this frame, so the wait below must see it finished before the function
  // returns.
  kthread t;
  t.k = &k;
  t.id = next_seq();
  t.name = "call";
  t.kind = CtxKind::kUser;
  t.cred = cred;
  t.call_fn = &fn;
  const bool virt = k.opts.clock == ClockMode::kVirtual;
  std::condition_variable done;

  // With a real clock the CPU's thread runs contexts, so if it waited here for one of them nothing
  // would ever run it.
  if (!virt && std::this_thread::get_id() == k.cpu_id) {
    fatal("Kernel::call from the CPU's own thread (a host watcher or a start() callback)");
  }
  Impl::Lock lk(k.m);
  if (k.stopping) {
    return false;
  }
  if (virt) {
    // This thread waits for its own context, so it is also the one to move time.
    t.owns_clock = true;
    t.done_cv = &k.waiters_cv;
    t.wait = wait;
    // For example, with lbolt at 1000 and call_limit 500, the loop below may jump virtual time
    // only up to tick 1500.
    t.jump_limit = k.lbolt + k.opts.call_limit;
    ++k.drive_depth;
  } else {
    k.sync();
    t.done_cv = &done;
  }
  // If no stack is available, the drive_depth taken above is given back and the call fails without
  // running fn.
  if (!t.fiber.try_start(&Impl::call_entry, &t, "call", &k.m)) {
    if (virt) {
      --k.drive_depth;
    }
    k.report("call refused: no stack for its context (the host refused a mapping)");
    return false;
  }
  k.live.emplace(t.id, &t);
  k.push_ready(&t);

  auto finished = [&] { return t.state == CtxState::kDone; };
  if (!virt) {
    k.kick(); // the CPU's thread runs it; this one only waits
    done.wait(lk, finished);
  } else if (k.take_role(lk, finished)) {
    for (;;) {
      k.run_ready(lk);
      if (finished()) {
        break;
      }
      // Every context is blocked and this call is waiting: only time can help.
      if (t.wait == Wait::kJump && k.jump(t.jump_limit)) {
        continue;
      }
      std::string why;
      if (t.wait == Wait::kNoJump) {
        why = "call cannot complete without time passing";
      } else if (k.timed.empty()) {
        why = "deadlock: every context is blocked and nothing is pending";
      } else {
        why = "call did not complete within " + std::to_string(k.opts.call_limit) + " ticks";
      }
      // The loop then runs the ready contexts again, so the abandoned context can unwind until
      // finished() holds.
      k.abandon(&t, why);
    }
    k.drop_role();
  }
  // Both are copied while the lock is held. A failure thrown inside fn is rethrown on the caller's
  // thread only after the lock is released.
  const bool completed = t.completed;
  const std::exception_ptr failure = t.failure;
  lk.unlock();
  if (failure) {
    std::rethrow_exception(failure);
  }
  return completed;
}

// Returns at once: 0 while stopping, kNoStack without a stack, otherwise the new id. Unlike
// call(), the kernel owns the context through threads, and done gets the outcome.
ContextId Kernel::start(std::function<void()> fn, std::function<void(bool)> done,
                        const cred_t& cred) {
  Impl& k = *impl_;
  Impl::Lock lk(k.m);
  if (k.stopping) {
    return 0;
  }
  auto t = std::make_unique<kthread>();
  t->k = &k;
  t->id = next_seq();
  t->name = "request";
  t->kind = CtxKind::kUser;
  t->cred = cred;
  t->task_fn = std::move(fn);
  // Pointing call_fn at the context's own task_fn lets call_entry run both call() and start()
  // contexts the same way.
  t->call_fn = &t->task_fn;
  t->on_done = std::move(done);
  if (!t->fiber.try_start(&Impl::call_entry, t.get(), "request", &k.m)) {
    return kNoStack;
  }
  kthread* p = t.get();
  k.threads.push_back(std::move(t));
  k.sync();
  k.live.emplace(p->id, p);
  k.admit_request(p);
  ++k.starts;
  k.kick();
  return p->id;
}

std::size_t Kernel::stack_high_water() {
  return StackPool::instance().high_water();
}

std::size_t Kernel::stack_size() {
  return kStackSize;
}

void Kernel::fail_stack_nth(long n) {
  StackPool::instance().fail_nth(n);
}

// ---- Tasks -----------------------------------------------------------------------------------

struct Kernel::Task::Impl {
  // Shared by the Task handle and the kernel, so either side can outlive the other and still see
  // finished.
  std::shared_ptr<TaskLink> link;
  ContextId id = 0;
  std::string name;
};

Kernel::Task::Task(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// A Task is returned even while stopping or when no stack is available; in those cases its link is
// already finished and has no kernel, so done() and join() report true at once.
std::unique_ptr<Kernel::Task> Kernel::spawn(std::function<void()> fn, std::string name,
                                            const cred_t& cred) {
  Kernel::Impl& k = *impl_;
  auto link = std::make_shared<TaskLink>();
  auto ti = std::make_unique<Task::Impl>();
  ti->link = link;
  ti->id = next_seq();
  ti->name = name;
  auto task = std::make_unique<Task>(std::move(ti));

  Kernel::Impl::Lock lk(k.m);
  if (k.stopping) {
    link->finished = true;
    return task;
  }
  auto t = std::make_unique<kthread>();
  t->k = &k;
  t->id = task->id();
  t->name = "task " + name;
  t->kind = CtxKind::kUser;
  t->cred = cred;
  t->task_fn = std::move(fn);
  t->link = link;
  link->k = &k;
  link->t = t.get();
  link->task = task.get();
  k.links.insert(link);
  kthread* p = t.get();
  if (!p->fiber.try_start(&Kernel::Impl::task_entry, p, p->name.c_str(), &k.m)) {
    k.reportf("task %s refused: no stack for its context (the host refused a mapping)",
              name.c_str());
    link->k = nullptr;
    link->t = nullptr;
    link->finished = true;
    k.links.erase(link);
    return task;
  }
  k.threads.push_back(std::move(t));
  k.live.emplace(p->id, p);
  k.push_ready(p);
  k.kick();
  return task;
}

Kernel::Task::~Task() {
  const std::shared_ptr<TaskLink> link = impl_->link;
  Kernel::Impl* k = link->k;
  if (k == nullptr) {
    return; // never started, or its kernel is gone (and has joined it)
  }
  Kernel::Impl::Lock lk(k->m);
  // Clearing task first makes current_task() return null for the context from now on.
  link->task = nullptr;
  if (!link->finished) {
    if (self() != nullptr) {
      fatal("an unfinished Task was destroyed from inside a kernel context");
    }
    k->reportf("task %s destroyed before it finished", impl_->name.c_str());
    // With a virtual clock this thread drives the kill itself; with a real clock it kicks the
    // CPU's thread and waits until the task is finished.
    if (k->opts.clock == ClockMode::kVirtual) {
      {
        Kernel::Impl::Drive drive(*k, lk);
        k->kill(link->t);
        k->run_ready(lk);
      }
      if (!link->finished) {
        fatal("task %s could not be unwound", impl_->name.c_str());
      }
    } else {
      k->kill(link->t);
      k->kick();
      k->waiters_cv.wait(lk, [&] { return link->finished; });
    }
  }
  auto it = std::find_if(k->threads.begin(), k->threads.end(),
                         [&](const std::unique_ptr<kthread>& p) { return p.get() == link->t; });
  // The context record is moved out before its entry is erased and is destroyed when the
  // destructor ends.
  std::unique_ptr<kthread> dead;
  if (it != k->threads.end()) {
    dead = std::move(*it);
    k->threads.erase(it);
  }
  link->t = nullptr;
  k->links.erase(link);
}

bool Kernel::Task::done() const {
  const auto& link = impl_->link;
  // Without a kernel the link changes no more, so it is read without a lock.
  if (link->k == nullptr) {
    return link->finished;
  }
  Kernel::Impl::Lock lk(link->k->m);
  return link->finished;
}

ContextId Kernel::Task::id() const {
  return impl_->id;
}

bool Kernel::Task::join(clock_t limit) {
  const auto& link = impl_->link;
  Kernel::Impl* k = link->k;
  if (k == nullptr) {
    return link->finished;
  }
  if (self() != nullptr) {
    fatal("Task::join called from inside a kernel context");
  }
  Kernel::Impl::Lock lk(k->m);
  auto finished = [&] { return link->finished; };
  if (k->opts.clock == ClockMode::kVirtual) {
    // The limit and the finished predicate go to the clock's own runner, and its result is
    // returned.
    return k->run_virtual(finished, false, limit, lk);
  }
  return k->run_real(finished, false, limit, lk);
}

// ---- The current context ---------------------------------------------------------------------

ContextKind Kernel::context_kind() const {
  const kthread* t = self();
  if (t == nullptr) {
    return ContextKind::kNone;
  }
  // Any kind other than user is reported as interrupt.
  return t->kind == CtxKind::kUser ? ContextKind::kUser : ContextKind::kInterrupt;
}

ContextId Kernel::context_id() const {
  const kthread* t = self();
  return t != nullptr ? t->id : 0;
}

Kernel::Task* Kernel::current_task() const {
  const kthread* t = self();
  if (t == nullptr || !t->link) {
    return nullptr;
  }
  Impl::Lock lk(impl_->m);
  return t->link->task;
}

std::string Kernel::context_name() const {
  const kthread* t = self();
  return t != nullptr ? t->name : std::string("host");
}

// ---- Signals ---------------------------------------------------------------------------------

void Kernel::post_signal(Task& task) {
  const auto& link = task.impl_->link;
  // A task that belongs to another kernel, or to none, is ignored.
  if (link->k != impl_.get()) {
    return;
  }
  Impl::Lock lk(impl_->m);
  if (!link->finished) {
    impl_->signal(link->t);
  }
}

bool Kernel::post_signal(ContextId id) {
  Impl::Lock lk(impl_->m);
  auto it = impl_->live.find(id);
  // Only live user contexts can be signalled by id; an unknown, finished or interrupt context
  // gives false.
  if (it == impl_->live.end() || it->second->kind != CtxKind::kUser) {
    return false;
  }
  impl_->signal(it->second);
  return true;
}

void Kernel::post_signal_current() {
  kthread* t = self();
  Impl::Lock lk(impl_->m);
  if (t == nullptr || t->kind != CtxKind::kUser) {
    impl_->report("signal posted outside a user context");
    return;
  }
  // Only the flag is set: the signalled context is the one running this code, so nothing has to be
  // woken.
  t->sig_pending = true;
}

void Kernel::clear_signal_current() {
  kthread* t = self();
  if (t == nullptr) {
    return;
  }
  Impl::Lock lk(impl_->m);
  t->sig_pending = false;
}

bool Kernel::signal_pending_current() const {
  const kthread* t = self();
  if (t == nullptr) {
    return false;
  }
  Impl::Lock lk(impl_->m);
  return t->sig_pending;
}

// ---- Sleeping with locks held ------------------------------------------------------------------

SleepWithLocksHeld::SleepWithLocksHeld() {
  if (kthread* t = self()) {
    // A counter rather than a flag, so nested guards on one context add up and undo in turn.
    ++t->sleep_ok;
  }
}

SleepWithLocksHeld::~SleepWithLocksHeld() {
  if (kthread* t = self()) {
    --t->sleep_ok;
  }
}

} // namespace kemu

// ---- Credentials -------------------------------------------------------------------------------

int drv_priv(cred_t* cr) {
  // 0 means privileged, which holds only for a non-null credential with uid 0.
  return cr != nullptr && cr->cr_uid == 0 ? 0 : EPERM;
}

cred_t* ddi_get_cred() {
  if (kthread* t = self()) {
    return &t->cred;
  }
  // A host thread with no context gets a per-thread root credential, reset on every call so that
  // changes made through the previous pointer do not carry over.
  static thread_local cred_t root = kemu::Kernel::root_cred();
  root = kemu::Kernel::root_cred();
  return &root;
}
