// SPDX-License-Identifier: MIT
// An Init call made before the component's start-up routine has run, as from a host's own
// start-up routine on another thread: it starts the component itself, and the start-up
// routine, coming after it, finds the component started and starts nothing. Built twice: as the
// fork handlers may be registered from anywhere (glibc from 2.36), where that Init registers them
// before it starts the component, and with EARLY_START_TEST_START_UP_REGISTERS, as where a fork
// handler may not register any (musl), where the Init starts the component without them and the
// start-up routine registers them.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "export/export.h"
#include "fake_platform.h"

namespace {

using fake_platform::Counts;

#ifdef EARLY_START_TEST_START_UP_REGISTERS
#define EARLY_START_TEST EarlyStartRegisteredByTheStartUpRoutineTest
constexpr bool kInitRegisters = false;
#else
#define EARLY_START_TEST EarlyStartTest
constexpr bool kInitRegisters = true;
#endif

std::thread* earlyCaller = nullptr;
bool ranBeforeTheComponent = false;
bool startedByTheEarlyCall = false;
int registeredWhenStarted = -1;  // the fork handler sets registered once the thread was started

// Starts a thread that calls Init and lets the process's start-up go on only once that call
// has started the initialisation thread, which the fake holds before it runs. It runs when the
// program only lists its tests too, so it gives up after a while rather than hang that run.
struct EarlyCaller {
  EarlyCaller() {
    ranBeforeTheComponent = fake_platform::Snapshot().threadsStarted == 0;
    if (!kInitRegisters) fake_platform::RegisterFromTheStartUpRoutineOnly();
    earlyCaller = new std::thread([] { Init(); });
    startedByTheEarlyCall = fake_platform::WaitUntil(
        [](const Counts& c) { return c.threadsStarted == 1; }, std::chrono::seconds(10));
    registeredWhenStarted = fake_platform::Snapshot().forkHandlerSets;
  }
};
// Ahead of every start-up routine of default priority, the component's among them, whatever
// order the linker put them in.
__attribute__((init_priority(101))) EarlyCaller earlyCallerObject;

TEST(EARLY_START_TEST, InitBeforeTheStartUpRoutineStartsTheComponentOnce) {
  ASSERT_TRUE(ranBeforeTheComponent) << "the component's start-up routine ran first";
  ASSERT_TRUE(startedByTheEarlyCall) << "the early Init started no initialisation thread";
  EXPECT_EQ(fake_platform::Snapshot().threadsStarted, 1);
#ifndef _WIN32
  // The fake counts the registrations only where there is fork. Registered once in all, by the
  // start-up routine, which has run by now, if not by the Init before it.
  EXPECT_EQ(registeredWhenStarted, kInitRegisters ? 1 : 0);
  EXPECT_EQ(fake_platform::Snapshot().forkHandlerSets, 1);
#endif

  fake_platform::ReleaseInitialisation();
  earlyCaller->join();
  EXPECT_EQ(fake_platform::Snapshot().threadsStarted, 1);
  EXPECT_EQ(fake_platform::Snapshot().creatingThreads, 1);
  EXPECT_EQ(fake_platform::StandardError(), "something");
}

}  // namespace
