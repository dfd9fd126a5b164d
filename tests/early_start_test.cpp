// An Init call made before the component's start-up routine has run, as from a host's own
// start-up routine on another thread: it starts the component itself, and the start-up
// routine, coming after it, finds the component started and starts nothing.
#include <gtest/gtest.h>

#include <thread>

#include "export/export.h"
#include "fake_platform.h"

namespace {

using fake_platform::Counts;

std::thread* earlyCaller = nullptr;
bool ranBeforeTheComponent = false;

// Starts a thread that calls Init and lets the process's start-up go on only once that call
// has started the initialisation thread, which the fake holds before it runs.
struct EarlyCaller {
  EarlyCaller() {
    ranBeforeTheComponent = fake_platform::Snapshot().threadsStarted == 0;
    earlyCaller = new std::thread([] { Init(); });
    fake_platform::WaitUntil([](const Counts& c) { return c.threadsStarted == 1; });
  }
};
// Ahead of every start-up routine of default priority, the component's among them, whatever
// order the linker put them in.
__attribute__((init_priority(101))) EarlyCaller earlyCallerObject;

TEST(EarlyStartTest, InitBeforeTheStartUpRoutineStartsTheComponentOnce) {
  ASSERT_TRUE(ranBeforeTheComponent) << "the component's start-up routine ran first";
  EXPECT_EQ(fake_platform::Snapshot().threadsStarted, 1);

  fake_platform::ReleaseInitialisation();
  earlyCaller->join();
  EXPECT_EQ(fake_platform::Snapshot().threadsStarted, 1);
  EXPECT_EQ(fake_platform::Snapshot().creatingThreads, 1);
  EXPECT_EQ(fake_platform::StandardError(), "something");
}

}  // namespace
