#include "fiber.h"

#include <boost/context/detail/fcontext.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <sys/mman.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace bctx = boost::context::detail;

namespace kemu::detail {

namespace {

std::size_t page_size() {
  static const auto p = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return p;
}

// The guard pages, for the overflow reporter: read from a signal handler, so a fixed array
// filled under the pool's mutex and published by its count.
constexpr std::size_t kMaxGuards = 4096;
struct Guard {
  const char* lo;
  const char* hi;
  const char* const* owner;
};
Guard g_guards[kMaxGuards];
std::size_t g_guard_count = 0; // written under g_guard_mutex, read by the handler
std::mutex g_guard_mutex;      // guards are the process's, whichever pool maps the stack
// Each stack's current owner name, where the handler can read it.
const char* g_owners[kMaxGuards];

struct sigaction g_previous {};

void write_str(const char* s) {
  if (s != nullptr) {
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, s, std::strlen(s));
  }
}

[[maybe_unused]] void on_segv(int sig, siginfo_t* info, void* /*uc*/) {
  const auto* addr = static_cast<const char*>(info->si_addr);
  const std::size_t n = __atomic_load_n(&g_guard_count, __ATOMIC_ACQUIRE);
  for (std::size_t i = 0; i < n; ++i) {
    if (addr >= g_guards[i].lo && addr < g_guards[i].hi) {
      write_str("kernel: fatal: stack overflow in context ");
      const char* who = __atomic_load_n(g_guards[i].owner, __ATOMIC_RELAXED);
      write_str(who != nullptr ? who : "(unknown)");
      write_str("\n");
      break;
    }
  }
  // Let the fault happen again under the action that was there before ours (the default
  // one: the process dies by SIGSEGV).
  sigaction(sig, &g_previous, nullptr);
}

void install_handler() {
#if !defined(__SANITIZE_ADDRESS__) // the sanitizer reports overflows itself
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = on_segv;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &g_previous);
    if ((g_previous.sa_flags & SA_SIGINFO) == 0 && g_previous.sa_handler == SIG_IGN) {
      g_previous.sa_handler = SIG_DFL; // a fault ignored would come back for ever
    }
  });
#endif
}

#if defined(__SANITIZE_THREAD__)
// The lock held across a switch passes with it from one fiber (a thread to the sanitizer)
// to the other.
void lock_leaves(void* m) {
  if (m != nullptr) {
    __tsan_mutex_pre_unlock(m, 0);
    __tsan_mutex_post_unlock(m, 0);
  }
}
void lock_arrives(void* m) {
  if (m != nullptr) {
    __tsan_mutex_pre_lock(m, 0);
    __tsan_mutex_post_lock(m, 0, 0);
  }
}
#endif

struct EhRaw {
  void* caught;
  unsigned int uncaught;
};

} // namespace

StackPool& StackPool::instance() {
  static StackPool* pool = new StackPool; // lives as long as any fiber may
  return *pool;
}

Stack StackPool::take(const char* owner) {
  std::lock_guard<std::mutex> g(m_);
  Stack s;
  if (std::vector<Stack>& free = !warm_.empty() ? warm_ : cold_; !free.empty()) {
    s = free.back();
    free.pop_back();
  } else if (!map_new(s)) {
    return s;
  }
  if (s.slot < kMaxGuards) {
    __atomic_store_n(&g_owners[s.slot], owner, __ATOMIC_RELAXED);
  }
#if defined(__SANITIZE_ADDRESS__)
  // Frames of the stack's last fiber may have left poisoned redzones behind.
  __asan_unpoison_memory_region(s.base, s.size);
#endif
  s.owner = owner;
  ++in_use_;
  return s;
}

// Under m_. False when the host refuses the mapping or the guard's protection.
bool StackPool::map_new(Stack& s) {
  const std::size_t page = page_size();
  const std::size_t map_size = kStackSize + page;
  void* p = mmap(nullptr, map_size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    return false;
  }
  if (mprotect(p, page, PROT_NONE) != 0) {
    munmap(p, map_size);
    return false;
  }
  s.map = static_cast<char*>(p);
  s.map_size = map_size;
  s.base = s.map + page;
  s.size = kStackSize;
  std::lock_guard<std::mutex> guards(g_guard_mutex);
  s.slot = __atomic_load_n(&g_guard_count, __ATOMIC_RELAXED);
  if (s.slot < kMaxGuards) {
    g_guards[s.slot] = {s.map, s.map + page, &g_owners[s.slot]};
    __atomic_store_n(&g_guard_count, s.slot + 1, __ATOMIC_RELEASE);
  }
  all_.push_back(s);
  return true;
}

// Warm stacks follow the contexts in use down to a few, one more cooled per give, so that
// those of a burst go as it ends while a steady load keeps what it uses.
void StackPool::give(Stack s) {
  std::lock_guard<std::mutex> g(m_);
  --in_use_;
  const std::size_t keep = std::min(kWarmStacks, std::max(kWarmAfterBurst, in_use_));
  if (warm_.size() > keep) {
    const Stack w = warm_.back();
    warm_.pop_back();
    cool(w);
  }
  if (warm_.size() < keep) {
    warm_.push_back(s);
    return;
  }
  cool(s);
}

// Under m_.
void StackPool::cool(const Stack& s) {
  deepest_ = std::max(deepest_, depth(s)); // what the pages tell, before they go
  if (madvise(s.base, s.size, MADV_DONTNEED) != 0) {
    warm_.push_back(s); // its pages stay (locked memory): it is the next one taken
    return;
  }
  cold_.push_back(s);
}

void StackPool::fail_nth(long n) {
  std::lock_guard<std::mutex> g(m_);
  fail_in_ = std::max(n, 0L);
}

bool StackPool::injected_refusal() {
  std::lock_guard<std::mutex> g(m_);
  return fail_in_ > 0 && --fail_in_ == 0;
}

// How deep the stack has gone: its lowest resident page.
std::size_t StackPool::depth(const Stack& s) const {
  const std::size_t page = page_size();
  std::vector<unsigned char> vec(s.size / page);
  if (mincore(s.base, s.size, vec.data()) == 0) {
    for (std::size_t i = 0; i < vec.size(); ++i) {
      if ((vec[i] & 1) != 0) {
        return s.size - i * page;
      }
    }
  }
  return 0;
}

std::size_t StackPool::high_water() {
  std::lock_guard<std::mutex> g(m_);
  std::size_t deepest = deepest_;
  for (const Stack& s : all_) {
    deepest = std::max(deepest, depth(s));
  }
  return deepest;
}

void StackPool::watch_thread() {
  install_handler();
  thread_local bool done = false;
  if (done) {
    return;
  }
  done = true;
  stack_t old{};
  if (sigaltstack(nullptr, &old) == 0 && (old.ss_flags & SS_DISABLE) == 0) {
    return; // the thread has one already
  }
  // Kept for the thread's life: the handler may need it at any moment.
  const std::size_t size = 64 * 1024;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    return;
  }
  stack_t ss{};
  ss.ss_sp = p;
  ss.ss_size = size;
  sigaltstack(&ss, nullptr);
}

// ---- Fiber ---------------------------------------------------------------------------------

Fiber::~Fiber() {
#if defined(__SANITIZE_THREAD__)
  if (tsan_fiber_ != nullptr) {
    __tsan_destroy_fiber(tsan_fiber_);
  }
#endif
  if (stack_.map != nullptr) {
    // Never resumed to its end (the kernel gave it up while it was suspended): its frames
    // are dropped with the stack, which goes back to the pool.
    StackPool::instance().give(stack_);
  }
}

void Fiber::start(Entry entry, void* arg, const char* owner, void* held) {
  if (!try_start(entry, arg, owner, held)) {
    std::fprintf(stderr, "kernel: fatal: no stack for context %s (the host refused a mapping)\n",
                 owner);
    std::abort();
  }
}

bool Fiber::try_start(Entry entry, void* arg, const char* owner, void* held) {
  StackPool& pool = StackPool::instance();
  stack_ = pool.injected_refusal() ? Stack{} : pool.take(owner);
  if (stack_.map == nullptr) {
    return false;
  }
  held_ = held;
  entry_ = entry;
  arg_ = arg;
  finished_ = false;
  eh_ = {};
  fake_stack_ = nullptr;
#if defined(__SANITIZE_THREAD__)
  if (tsan_fiber_ == nullptr) {
    tsan_fiber_ = __tsan_create_fiber(0);
  }
  __tsan_set_fiber_name(tsan_fiber_, owner);
#endif
  ctx_ = bctx::make_fcontext(stack_.base + stack_.size, stack_.size,
                             [](bctx::transfer_t t) { trampoline(t.fctx, t.data); });
  return true;
}

void Fiber::trampoline(void* from, void* data) {
  auto* f = static_cast<Fiber*>(data);
  f->back_ = from;
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(nullptr, &f->back_bottom_, &f->back_size_);
#endif
#if defined(__SANITIZE_THREAD__)
  lock_arrives(f->held_);
#endif
  f->entry_(f->arg_);
  f->finished_ = true;
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_start_switch_fiber(nullptr, f->back_bottom_, f->back_size_); // this stack is done
#endif
#if defined(__SANITIZE_THREAD__)
  lock_leaves(f->held_);
  __tsan_switch_to_fiber(f->tsan_back_, 0);
#endif
  bctx::jump_fcontext(f->back_, nullptr);
  std::abort(); // a finished fiber is never resumed
}

void Fiber::resume() {
  auto* g = reinterpret_cast<EhRaw*>(abi::__cxa_get_globals());
  const EhRaw mine = *g;
  *g = {eh_.caught, eh_.uncaught};
#if defined(__SANITIZE_ADDRESS__)
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, stack_.base, stack_.size);
#endif
#if defined(__SANITIZE_THREAD__)
  tsan_back_ = __tsan_get_current_fiber(); // whichever host thread resumes it this time
  lock_leaves(held_);
  __tsan_switch_to_fiber(tsan_fiber_, 0);
#endif
  const bctx::transfer_t t = bctx::jump_fcontext(ctx_, this);
#if defined(__SANITIZE_THREAD__)
  lock_arrives(held_);
#endif
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
  ctx_ = t.fctx;
  eh_ = {g->caught, g->uncaught};
  *g = mine;
  if (finished_) {
    StackPool::instance().give(stack_);
    stack_ = {};
    ctx_ = nullptr;
  }
}

void Fiber::yield() {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_start_switch_fiber(&fake_stack_, back_bottom_, back_size_);
#endif
#if defined(__SANITIZE_THREAD__)
  lock_leaves(held_);
  __tsan_switch_to_fiber(tsan_back_, 0);
#endif
  const bctx::transfer_t t = bctx::jump_fcontext(back_, nullptr);
  back_ = t.fctx;
#if defined(__SANITIZE_THREAD__)
  lock_arrives(held_);
#endif
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(fake_stack_, &back_bottom_, &back_size_);
#endif
}

} // namespace kemu::detail
