// The context stacks' pool and the kernel's node free lists: what they give back once a burst
// of contexts is over, and what the pool does when the host refuses it a stack.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fiber.h"
#include "kernel_pools.h"

namespace {

using kemu::detail::Stack;
using kemu::detail::StackPool;

std::size_t resident_pages(const Stack& s) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> vec(s.size / page);
  EXPECT_EQ(::mincore(s.base, s.size, vec.data()), 0);
  std::size_t n = 0;
  for (unsigned char v : vec) {
    n += v & 1;
  }
  return n;
}

// Every stack of a burst taken at once, each touched throughout.
std::vector<Stack> burst(StackPool& pool, std::size_t n) {
  std::vector<Stack> stacks;
  for (std::size_t i = 0; i < n; ++i) {
    stacks.push_back(pool.take("burst"));
    EXPECT_NE(stacks.back().map, nullptr);
    std::memset(stacks.back().base, 1, stacks.back().size);
  }
  return stacks;
}

TEST(StackPool, PastTheWarmOnesAStackGivenBackGivesItsPagesBack) {
  StackPool pool;
  std::vector<Stack> stacks = burst(pool, StackPool::kWarmStacks + 1);
  for (const Stack& s : stacks) {
    pool.give(s);
  }
  EXPECT_EQ(resident_pages(stacks.front()), stacks.front().size / ::sysconf(_SC_PAGESIZE))
      << "a warm stack keeps what it touched";
  EXPECT_EQ(resident_pages(stacks.back()), 0u);
  std::size_t warm = 0;
  for (const Stack& s : stacks) {
    warm += resident_pages(s) > 0 ? 1 : 0;
  }
  EXPECT_EQ(warm, StackPool::kWarmAfterBurst) << "once the burst is over only a few stay warm";
}

// Locked memory cannot give its pages back: such a stack stays with the warm ones, the first
// to be taken again, rather than counting as given back.
TEST(StackPool, AStackWhosePagesCannotGoIsTakenFirst) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers ignore mlock, so the pages can always go";
#endif
  StackPool pool;
  std::vector<Stack> stacks = burst(pool, StackPool::kWarmStacks + 1);
  const Stack& locked = stacks.back();
  if (::mlock(locked.base, locked.size) != 0) {
    GTEST_SKIP() << "mlock: " << std::strerror(errno) << " (RLIMIT_MEMLOCK too low)";
  }
  for (const Stack& s : stacks) {
    pool.give(s);
  }
  EXPECT_EQ(pool.take("again").map, locked.map);
  ::munlock(locked.base, locked.size);
}

// In a child: a pool asked for a stack with no address space left (unused under the
// sanitizers).
[[maybe_unused, noreturn]] void take_past_the_address_limit() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  rlimit none{};
  none.rlim_cur = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  none.rlim_max = RLIM_INFINITY;
  StackPool pool;
  const bool refused = ::setrlimit(RLIMIT_AS, &none) == 0 && pool.take("late").map == nullptr;
  std::_Exit(refused ? 0 : 1);
}

// A host out of address space (or mappings) refuses the mapping: the pool gives an empty
// stack, and the process goes on.
TEST(StackPool, AMappingTheHostRefusesGivesAnEmptyStack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' own mappings need address space beyond the limit";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(take_past_the_address_limit(), ::testing::ExitedWithCode(0), "");
#endif
}

// Nodes kept for reuse would keep the pages of a burst, spread among them: past a few, they
// go back to the heap.
TEST(NodeFreeList, KeepsOnlyAFewOfABurstsNodes) {
  kemu::detail::PooledMap<int, int> map;
  const kemu::detail::NodeFreeList& list = *map.get_allocator().list();
  for (int i = 0; i < 4 * static_cast<int>(kemu::detail::NodeFreeList::kKeep); ++i) {
    map.emplace(i, i);
  }
  map.clear();
  EXPECT_EQ(list.kept(), kemu::detail::NodeFreeList::kKeep);
  map.get_allocator().list()->release();
  EXPECT_EQ(list.kept(), 0u) << "once the load is gone none is kept";
}

} // namespace
