// The same inputs give the same order of events, however the host schedules its threads.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kemu/kernel.h"
#include "ksys/mutex.h"
#include "ksys/time.h"

namespace {

using kemu::Kernel;

struct World {
  // periodic takes intr before unit. No other code in this file takes both.
  kmutex_t intr{};
  kmutex_t unit{};
  kcondvar_t cv{};
  int items = 0;
  bool producing = true;
  int ticks_left = 6;
  std::vector<std::string> log;

  void note(const std::string& what) {
    log.push_back(std::to_string(ddi_get_lbolt()) + " " + what);
  }
};

// The periodic callout is armed with a null argument, so it reaches the world through this
// pointer. run_scenario points it at a new world on each run.
World* g_world;

void periodic(void*) {
  World& w = *g_world;
  mutex_enter(&w.intr);
  mutex_enter(&w.unit);
  w.note("tick items=" + std::to_string(w.items));
  cv_broadcast(&w.cv);
  mutex_exit(&w.unit);
  mutex_exit(&w.intr);
  // ticks_left starts at 6, so periodic runs six times, 2 ticks apart, from tick 1: ticks 1, 3, 5,
  // 7, 9 and 11.
  if (--w.ticks_left > 0) {
    timeout(periodic, nullptr, 2);
  }
}

std::vector<std::string> run_scenario() {
  World w;
  g_world = &w;
  Kernel k;
  mutex_init(&w.intr, "intr_mutex", MUTEX_DRIVER, nullptr);
  mutex_init(&w.unit, "unit_mutex", MUTEX_DRIVER, nullptr);
  cv_init(&w.cv, "qd_cv", CV_DRIVER, nullptr);

  // The producer makes 5 items 3 ticks apart. It then clears `producing` and wakes everyone, so
  // waiting consumers can end.
  auto producer = k.spawn(
      [&] {
        for (int i = 0; i < 5; ++i) {
          mutex_enter(&w.unit);
          ++w.items;
          w.note("produce " + std::to_string(i));
          cv_broadcast(&w.cv);
          mutex_exit(&w.unit);
          delay(3);
        }
        mutex_enter(&w.unit);
        w.producing = false;
        cv_broadcast(&w.cv);
        mutex_exit(&w.unit);
      },
      "producer");
  std::vector<std::unique_ptr<Kernel::Task>> consumers;
  for (const char* name : {"c1", "c2", "c3"}) {
    consumers.push_back(k.spawn(
        [&w, name, &k] {
          mutex_enter(&w.unit);
          for (;;) {
            while (w.items == 0 && w.producing) {
              // cv_wait_sig returns 0 on a signal. The consumer logs it, clears the signal and
              // keeps waiting, so a signal never ends a consumer early.
              if (cv_wait_sig(&w.cv, &w.unit) == 0) {
                w.note(std::string(name) + " signalled");
                k.clear_signal_current();
              }
            }
            // An empty queue after the wait means production is over.
            if (w.items == 0) {
              break;
            }
            --w.items;
            w.note(std::string(name) + " consume");
            mutex_exit(&w.unit);
            delay(1);
            mutex_enter(&w.unit);
          }
          mutex_exit(&w.unit);
        },
        name));
  }
  k.call([] { timeout(periodic, nullptr, 1); });
  // Interrupts are queued 0, 2, 4 and 6 ticks out.
  for (int i = 0; i < 4; ++i) {
    k.interrupt(
        [&w, i] {
          mutex_enter(&w.unit);
          w.note("irq " + std::to_string(i));
          mutex_exit(&w.unit);
        },
        i * 2);
  }
  k.advance(2);
  // consumers[1] is c2, signalled at tick 2; c3 is signalled at tick 3.
  k.post_signal(*consumers[1]);
  k.advance(1);
  k.post_signal(*consumers[2]);
  EXPECT_TRUE(producer->join());
  for (auto& c : consumers) {
    EXPECT_TRUE(c->join());
  }
  // Advancing 20 more ticks drains the remaining periodic callouts, so every run logs the same
  // number of ticks.
  k.advance(20);
  EXPECT_EQ(k.report_count(), 0u);
  return w.log;
}

TEST(Determinism, SameScenarioSameEventsEveryRun) {
  const std::vector<std::string> first = run_scenario();
  // More than 20 events shows the scenario really interleaved work before the runs are compared.
  ASSERT_GT(first.size(), 20u);
  for (int run = 0; run < 5; ++run) {
    EXPECT_EQ(run_scenario(), first) << "run " << run;
  }
}

// One user's many ready contexts delay another user's by one turn at most; interrupt work
// keeps its place among the turns, and each user's contexts run in the order they came.
TEST(Determinism, UsersTakeTurnsAndInterruptWorkKeepsItsPlace) {
  Kernel k;
  std::vector<std::string> order;
  std::vector<std::unique_ptr<Kernel::Task>> tasks;
  auto spawn = [&](const std::string& name, uid_t uid) {
    tasks.push_back(
        k.spawn([&order, name] { order.push_back(name); }, name, cred_t{uid, 0, uid, 0}));
  };
  for (const char* name : {"a1", "a2", "a3", "a4", "a5"}) {
    spawn(name, 100);
  }
  k.interrupt([&order] { order.push_back("irq"); });
  spawn("a6", 100);
  spawn("b", 200);
  k.settle();
  // b, spawned last, runs right after a1. The interrupt work queued after a5 runs after a4, and a6
  // keeps its place after a5.
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b", "a2", "a3", "a4", "irq", "a5", "a6"}));
  EXPECT_EQ(k.report_count(), 0u);
}

} // namespace
