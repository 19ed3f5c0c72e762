// The bound on calls in the kernel: sized from what the host lets qdhost map, and shared
// among the users with calls in the kernel.
#include "call_bound.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "connection.h"
#include "kemu/kernel.h"

namespace {

using qdhost::CallShares;
using qdhost::HostRoom;
using Verdict = CallShares::Verdict;

constexpr std::size_t kDefaultMaps = 65530;
constexpr std::size_t kBuffered = 32 << 20;

// Every close and every call the bound lets in, each a stack and its guard page, fit beside
// what the process maps already; and in the address space, where it is limited.
TEST(CallBound, TheContextsItAllowsFitWhatTheHostGivesOrQdhostRefusesToStart) {
  struct Case {
    HostRoom room;
    std::size_t connections;
    bool starts;
    const char* said; // in the start-up line or the refusal; null: nothing said
  };
  const std::size_t stack_bytes =
      kemu::Kernel::stack_size() + static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Address space for so many contexts beside 100 MiB in use (stacks are larger under the
  // sanitizers).
  const auto room_for = [&](std::size_t contexts) { return (100 << 20) + contexts * stack_bytes; };
  const Case cases[] = {
      {{kDefaultMaps, 300, 0, 0}, 4096, true, nullptr},
      {{kDefaultMaps, 300, 0, 0}, 9000, true, "vm.max_map_count 65530"},
      {{kDefaultMaps, 300, 0, 0}, 40000, false, "vm.max_map_count 65530"},
      {{kDefaultMaps, 60000, 0, 0}, 4096, false, "vm.max_map_count"}, // what is mapped counts
      {{kDefaultMaps, 300, room_for(10000), 100 << 20}, 4096, true, "address space limit ("},
      {{kDefaultMaps, 300, room_for(10), 100 << 20}, 16, false, "address space limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.connections) + " connections, " +
                 std::to_string(c.room.maps_in_use) + " mappings in use");
    std::string error;
    const auto b = qdhost::size_call_bound(c.room, c.connections, kBuffered, &error);
    ASSERT_EQ(b.has_value(), c.starts) << error;
    if (!b) {
      EXPECT_NE(error.find(c.said), std::string::npos) << error;
      continue;
    }
    const std::size_t contexts = b->calls + c.connections;
    EXPECT_LE(2 * contexts + c.room.maps_in_use, c.room.max_map_count);
    if (c.room.address_limit != 0) {
      EXPECT_LE(contexts * stack_bytes + c.room.address_in_use, c.room.address_limit);
    }
    const bool lowered = b->calls < c.connections * qdhost::kMaxRunning;
    EXPECT_EQ(!b->lowered.empty(), lowered) << b->lowered;
    if (c.said != nullptr) {
      EXPECT_NE(b->lowered.find(c.said), std::string::npos) << b->lowered;
      EXPECT_NE(b->lowered.find("at most " + std::to_string(b->calls)), std::string::npos);
    }
  }
}

// One user alone takes half the bound; each user who comes finds room while the others hold
// their shares; past the bound nobody gets in, and what is given back is taken again.
TEST(CallBound, EachUserHoldsAtMostAShareSoThatAnotherStillGetsIn) {
  struct Step {
    uid_t uid;
    bool give;
    Verdict verdict; // of a take
  };
  const std::vector<Step> steps = {
      {1, false, Verdict::kTaken},
      {1, false, Verdict::kTaken},
      {1, false, Verdict::kTaken},
      {1, false, Verdict::kTaken},
      {1, false, Verdict::kShare}, // 8 / (1 user + 1)
      {2, false, Verdict::kTaken},
      {2, false, Verdict::kTaken},
      {2, false, Verdict::kShare},
      {3, false, Verdict::kTaken},
      {3, false, Verdict::kTaken}, // the bound is reached
      {4, false, Verdict::kBound},
      {1, true, {}},
      {1, false, Verdict::kShare},
      {4, false, Verdict::kTaken},
      {2, true, {}},
      {2, true, {}},
      {2, false, Verdict::kTaken},
  };
  CallShares shares(8);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (s.give) {
      shares.give(s.uid);
    } else {
      EXPECT_EQ(shares.take(s.uid), s.verdict) << "step " << i << ", uid " << s.uid;
    }
  }
}

} // namespace
