// SPDX-License-Identifier: MIT
// An Init call made before the component's start-up routine has run, as from a host's own
// start-up routine on another thread: it starts the component itself, and the start-up
// routine, coming after it, finds the component started and starts nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "export/export.h"
#include "fake_platform.h"

namespace {

using fake_platform::Counts;

std::thread* earlyCaller = nullptr;
bool ranBeforeTheComponent = false;
bool startedByTheEarlyCall = false;

// Starts a thread that calls Init and lets the process's start-up go on only once that call
// has started the initialisation thread, which the fake holds before it runs. It runs when the
// program only lists its tests too, so it gives up after a while rather than hang that run.
struct EarlyCaller {
  EarlyCaller() {
    ranBeforeTheComponent = fake_platform::Snapshot().threadsStarted == 0;
    earlyCaller = new std::thread([] { Init(); });
    startedByTheEarlyCall = fake_platform::WaitUntil(
        [](const Counts& c) { return c.threadsStarted == 1; }, std::chrono::seconds(10));
  }
};
// Ahead of every start-up routine of default priority, the component's among them, whatever
// order the linker put them in.
__attribute__((init_priority(101))) EarlyCaller earlyCallerObject;

TEST(EarlyStartTest, InitBeforeTheStartUpRoutineStartsTheComponentOnce) {
  ASSERT_TRUE(ranBeforeTheComponent) << "the component's start-up routine ran first";
  ASSERT_TRUE(startedByTheEarlyCall) << "the early Init started no initialisation thread";
  EXPECT_EQ(fake_platform::Snapshot().threadsStarted, 1);

  fake_platform::ReleaseInitialisation();
  earlyCaller->join();
  EXPECT_EQ(fake_platform::Snapshot().threadsStarted, 1);
  EXPECT_EQ(fake_platform::Snapshot().creatingThreads, 1);
  EXPECT_EQ(fake_platform::StandardError(), "something");
}

}  // namespace
