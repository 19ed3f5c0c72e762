// Callouts, delays and the virtual clock.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kemu/kernel.h"
#include "ksys/mutex.h"
#include "ksys/time.h"

namespace {

using kemu::Kernel;
using kemu::Wait;

// Contexts run one at a time and hand over through the kernel's lock, so a plain vector
// is a safe journal.
std::vector<std::string> g_log;

// Records "arg@tick", using the tick at which the callout actually ran.
void log_tick(void* arg) {
  g_log.push_back(std::string(static_cast<const char*>(arg)) + "@" +
                  std::to_string(ddi_get_lbolt()));
}

class CalloutTest : public ::testing::Test {
protected:
  void SetUp() override { g_log.clear(); }
  // Any kernel report fails the test. A test that expects one must take it with take_reports
  // first.
  void TearDown() override { EXPECT_EQ(k.report_count(), 0u); }
  Kernel k;
};

TEST_F(CalloutTest, SameTickCalloutsRunInArmingOrderAndLaterTicksAfter) {
  // The strings are static so their pointers outlive the callouts. The arrays are non-const
  // because timeout takes a void*.
  static char a[] = "a", b[] = "b", c[] = "c", d[] = "d", e[] = "e";
  k.call([] {
    timeout(log_tick, c, 2);
    timeout(log_tick, a, 1);
    timeout(log_tick, d, 2);
    timeout(log_tick, b, 1);
    timeout(log_tick, e, 0);
  });
  EXPECT_TRUE(g_log.empty()) << "nothing runs before the caller returns and the test drives";
  k.advance(3);
  // Order follows the due tick first, then arming order within a tick. c, a, d, b and e were armed
  // at ticks 2, 1, 2, 1 and 0, so they run as e, a, b, c, d.
  EXPECT_EQ(g_log, (std::vector<std::string>{"e@0", "a@1", "b@1", "c@2", "d@2"}));
}

TEST_F(CalloutTest, ZeroTickCalloutRunsInAnotherContextAfterCallerBlocks) {
  kemu::ContextId caller = 0, callee = 0;
  bool ran_before_block = true;
  kmutex_t m{};
  kcondvar_t cv{};
  struct Ctx {
    kemu::ContextId* callee;
    kmutex_t* m;
    kcondvar_t* cv;
    bool done;
  } ctx{&callee, &m, &cv, false};
  // A captureless lambda converts to the plain function pointer timeout needs, so its state
  // arrives through Ctx.
  auto cb = [](void* p) {
    auto* c = static_cast<Ctx*>(p);
    *c->callee = kemu::Kernel::current().context_id();
    mutex_enter(c->m);
    c->done = true;
    cv_signal(c->cv);
    mutex_exit(c->m);
  };
  ASSERT_TRUE(k.call([&] {
    caller = kemu::Kernel::current().context_id();
    mutex_enter(&m);
    timeout(cb, &ctx, 0);
    // Reading done before blocking shows that timeout never runs a 0-tick callout in the calling
    // context.
    ran_before_block = ctx.done;
    while (!ctx.done) {
      cv_wait(&cv, &m);
    }
    mutex_exit(&m);
  }));
  EXPECT_FALSE(ran_before_block);
  EXPECT_NE(caller, callee);
  EXPECT_EQ(k.lbolt(), 0) << "a 0-tick callout needs no time";
}

TEST_F(CalloutTest, UntimeoutReturnsTicksLeftOrMinusOne) {
  static char a[] = "a";
  timeout_id_t pending = nullptr, ran = nullptr, due_now = nullptr;
  k.call([&] {
    pending = timeout(log_tick, a, 50);
    ran = timeout(log_tick, a, 1);
  });
  k.advance(10);
  k.call([&] {
    // The callout was armed for 50 ticks and 10 have passed, leaving 40.
    EXPECT_EQ(untimeout(pending), 40);
    EXPECT_EQ(untimeout(pending), -1) << "a second cancel finds nothing";
    EXPECT_EQ(untimeout(ran), -1);
    EXPECT_EQ(untimeout(nullptr), -1);
    due_now = timeout(log_tick, a, 0);
    // Nothing has driven the kernel since arming, so the 0-tick callout is still queued. The log
    // then holds only a@1.
    EXPECT_EQ(untimeout(due_now), 0) << "due but not started can still be cancelled";
  });
  k.advance(100);
  EXPECT_EQ(g_log, (std::vector<std::string>{"a@1"}));
}

// The driver cancels a callout while holding the mutex the callout takes. If untimeout
// waited for the running callout, this would never end.
TEST_F(CalloutTest, UntimeoutNeverWaitsForARunningCallout) {
  // The mutex is static so the captureless callback can reach it. It is reset on every run.
  static kmutex_t m;
  m = kmutex_t{};
  mutex_init(&m, "unit_mutex", MUTEX_DRIVER, nullptr);
  auto cb = [](void*) {
    g_log.push_back("cb start");
    mutex_enter(&m);
    g_log.push_back("cb has mutex");
    mutex_exit(&m);
  };
  clock_t left = 0;
  ASSERT_TRUE(k.call([&] {
    mutex_enter(&m);
    timeout_id_t id = timeout(cb, nullptr, 0);
    {
      kemu::SleepWithLocksHeld polling; // as scsi_poll callers do
      delay(1);                         // the callout starts and blocks on m
    }
    // The callout has started and is blocked on m. untimeout returns -1 at once instead of
    // waiting, and the log shows "cancelled" before the callout gets the mutex.
    left = untimeout(id);
    g_log.push_back("cancelled");
    mutex_exit(&m);
  }));
  // After the mutex is released, settle lets the blocked callout finish.
  k.settle();
  EXPECT_EQ(left, -1);
  EXPECT_EQ(g_log, (std::vector<std::string>{"cb start", "cancelled", "cb has mutex"}));
}

TEST_F(CalloutTest, JumpingCallCompletesADelay) {
  // kJump lets the kernel move the clock forward to the delay's end.
  EXPECT_TRUE(k.call([] { delay(250); }, Wait::kJump));
  EXPECT_EQ(k.lbolt(), 250);
}

TEST_F(CalloutTest, NonJumpingCallDoesNotMoveTime) {
  static char a[] = "a";
  k.call([] { timeout(log_tick, a, 5); });
  // A delay cannot finish without time passing, so the call fails and files one report. Because
  // the clock stays still, the 5-tick callout does not fire either.
  EXPECT_FALSE(k.call([] { delay(10); }, Wait::kNoJump));
  EXPECT_EQ(k.lbolt(), 0);
  EXPECT_TRUE(g_log.empty());
  // Taking the report keeps TearDown's zero-count check from failing.
  auto r = k.take_reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NE(r[0].what.find("without time passing"), std::string::npos) << r[0].what;
  EXPECT_NE(r[0].what.find("delay"), std::string::npos) << r[0].what;
  // The clock still works afterwards.
  k.advance(5);
  EXPECT_EQ(g_log, (std::vector<std::string>{"a@5"}));
}

TEST_F(CalloutTest, NonJumpingCallCompletesWhenNoTimeIsNeeded) {
  int n = 0;
  EXPECT_TRUE(k.call([&] { n = 1; }, Wait::kNoJump));
  EXPECT_EQ(n, 1);
}

TEST_F(CalloutTest, AdvanceSettlesEachTickBeforeTheNext) {
  // A chain of 1-tick callouts, each arming the next: tick by tick means each link runs
  // at its own tick, never two at once.
  struct Chain {
    int left;
  };
  static Chain chain;
  chain.left = 4;
  // A static function pointer lets the captureless lambda arm itself again through `step`.
  static void (*step)(void*) = [](void* p) {
    auto* c = static_cast<Chain*>(p);
    g_log.push_back(std::to_string(ddi_get_lbolt()));
    if (--c->left > 0) {
      timeout(step, c, 1);
    }
  };
  k.call([] { timeout(step, &chain, 1); });
  // advance(2) runs the links due at ticks 1 and 2. Links armed during the advance still run when
  // they fall due within it.
  k.advance(2);
  EXPECT_EQ(g_log, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(k.lbolt(), 2);
  k.advance(10);
  EXPECT_EQ(g_log, (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(k.lbolt(), 12) << "advance moves the whole distance";
}

TEST_F(CalloutTest, RunUntilJumpsFromDeadlineToDeadline) {
  static char a[] = "a", b[] = "b";
  k.call([] {
    timeout(log_tick, a, 300);
    timeout(log_tick, b, 7000);
  });
  EXPECT_TRUE(k.run_until([] { return !g_log.empty(); }));
  EXPECT_EQ(k.lbolt(), 300);
  // The next deadline, 7000, is past 300 + 100. The call gives up without moving the clock even up
  // to its limit.
  EXPECT_FALSE(k.run_until([] { return g_log.size() == 2; }, 100))
      << "the next deadline lies beyond the limit";
  EXPECT_EQ(k.lbolt(), 300);
  EXPECT_TRUE(k.run_until([] { return g_log.size() == 2; }));
  EXPECT_EQ(g_log, (std::vector<std::string>{"a@300", "b@7000"}));
}

// A predicate that throws leaves the clock as it found it: driven again, timed work runs.
TEST_F(CalloutTest, AThrowingPredicateLeavesTheClockDrivable) {
  static char a[] = "a";
  k.call([] { timeout(log_tick, a, 5); });
  EXPECT_THROW(k.run_until([]() -> bool { throw std::runtime_error("predicate"); }),
               std::runtime_error);
  // Cancelling a freshly queued interrupt succeeds, which shows nothing is still running after the
  // throw.
  EXPECT_TRUE(k.cancel_interrupt(k.interrupt([] {}))) << "nothing starts while nobody drives";
  // Tick 5 lies within the limit of 100, so the first callout runs. The next one, armed for 5 more
  // ticks, runs at 10.
  EXPECT_TRUE(k.run_until([] { return !g_log.empty(); }, 100));
  k.call([] { timeout(log_tick, a, 5); });
  k.advance(5);
  EXPECT_EQ(g_log, (std::vector<std::string>{"a@5", "a@10"}));
}

TEST_F(CalloutTest, InterruptWorkRunsInQueueOrderAndCanBeCancelled) {
  k.interrupt([] { g_log.push_back("i1"); });
  // Interrupt work can be delayed by a number of ticks. This entry waits until tick 3, not the
  // next settle.
  auto later = k.interrupt([] { g_log.push_back("late"); }, 3);
  auto gone = k.interrupt([] { g_log.push_back("never"); });
  k.interrupt([] { g_log.push_back("i2"); });
  EXPECT_TRUE(k.cancel_interrupt(gone));
  EXPECT_FALSE(k.cancel_interrupt(gone));
  k.settle();
  EXPECT_EQ(g_log, (std::vector<std::string>{"i1", "i2"}));
  k.advance(3);
  // An entry that has already run cannot be cancelled.
  EXPECT_FALSE(k.cancel_interrupt(later));
  EXPECT_EQ(g_log, (std::vector<std::string>{"i1", "i2", "late"}));
}

TEST_F(CalloutTest, ClockReadings) {
  k.advance(1234);
  k.call([] {
    clock_t lb = 0;
    EXPECT_EQ(drv_getparm(LBOLT, &lb), 0);
    EXPECT_EQ(lb, 1234);
    EXPECT_EQ(ddi_get_lbolt(), 1234);
    time_t t0 = 0;
    EXPECT_EQ(drv_getparm(TIME, &t0), 0);
    delay(hz * 3);
    time_t t1 = 0;
    drv_getparm(TIME, &t1);
    // Wall time follows the virtual clock: hz * 3 ticks make three seconds.
    EXPECT_EQ(t1 - t0, 3);
    // A parameter other than LBOLT or TIME gives -1.
    EXPECT_EQ(drv_getparm(99, &lb), -1);
  });
}

TEST(ClockConversion, UsecToHzRoundsUp) {
  const struct {
    clock_t usec, ticks;
  } cases[] = {{-5, 0}, {0, 0}, {1, 1}, {9999, 1}, {10000, 1}, {10001, 2}, {1000000, hz}};
  for (const auto& c : cases) {
    EXPECT_EQ(drv_usectohz(c.usec), c.ticks) << c.usec;
  }
}

} // namespace
