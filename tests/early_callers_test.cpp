// SPDX-License-Identifier: MIT
// Two early Init callers, threads that a host's start-up routine made before the component's
// start-up routine runs, lined up inside the component's first start: the first is held while
// it registers the fork handlers, the second finds that set-up running and yields. Once the
// registration is let go, both go on to start the component, and exactly one initialisation
// thread may come of it.
//
// The line-up runs in every run of the program, the one that lists its tests among them, so
// each of its waits gives up after a while, lets the callers go and leaves the failure to the
// test: a component that never reaches a step fails the test instead of hanging the listing.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "export/export.h"
#include "fake_platform.h"

namespace {

using fake_platform::Counts;

// Constant-initialised, so set before any start-up routine runs.
std::thread* first = nullptr;
std::thread* second = nullptr;
const char* missedStep = nullptr;  // the step of the line-up that never came

constexpr std::chrono::seconds kTimeOut{10};

struct TwoEarlyCallers {
  TwoEarlyCallers() {
    fake_platform::HoldForkRegistration();
    first = new std::thread([] { Init(); });
    if (!fake_platform::WaitUntil([](const Counts& c) { return c.forkRegistrationsHeld == 1; },
                                  kTimeOut)) {
      missedStep = "the first caller never came to register the fork handlers";
    } else {
      second = new std::thread([] { Init(); });
      if (!fake_platform::WaitUntil([](const Counts& c) { return c.yields > 0; }, kTimeOut)) {
        missedStep = "the second caller never yielded on the set-up in progress";
      }
    }
    fake_platform::ReleaseForkRegistration();
  }
};
// Ahead of every start-up routine of default priority, the component's among them.
__attribute__((init_priority(101))) TwoEarlyCallers twoEarlyCallers;

TEST(EarlyCallersTest, TwoLinedUpInsideTheFirstStartStartOneThread) {
  ASSERT_EQ(missedStep, nullptr) << missedStep;
  fake_platform::ReleaseInitialisation();
  first->join();
  second->join();
  EXPECT_EQ(fake_platform::Snapshot().threadsStarted, 1);
  EXPECT_EQ(fake_platform::StandardError(), "somethingsomething");
}

}  // namespace
