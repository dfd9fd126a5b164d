// SPDX-License-Identifier: MIT
// A fork made by a thread of the host while the component's first start, on another thread, is
// registering the component's fork handlers: the child has neither the handlers nor the
// thread that was registering them, so it sets the process up itself, registering them, and its
// Init returns, as does that of a grandchild forked before the child ever called Init. The
// object was kept loaded before the registration began, and the child keeps it so with the
// rest of the parent's memory: it does not ask again.
#include <gtest/gtest.h>

#include <thread>

#include "export/export.h"
#include "fake_platform.h"
#include "in_child.h"

namespace {

using fake_platform::Counts;

#ifndef UNDER_THREAD_SANITIZER
// Set up once in this process, by itself: one set of fork handlers, none inherited; and the
// object kept loaded as often as said, in the parent once, in a child never again.
bool SetUpByItself(int keptLoaded) {
  const Counts counts = fake_platform::Snapshot();
  return counts.forkHandlerSets == 1 && counts.keptLoaded == keptLoaded;
}

// Constant-initialised, so set before any start-up routine runs.
std::thread* forker = nullptr;
testing::AssertionResult* childResult = nullptr;

// Holds the registration, which the component's start-up routine, coming next on this thread,
// begins; another thread forks while it is held and then lets it go.
struct ForkDuringRegistration {
  ForkDuringRegistration() {
    fake_platform::HoldForkRegistration();
    forker = new std::thread([] {
      fake_platform::WaitUntil([](const Counts& c) { return c.forkRegistrationsHeld == 1; });
      childResult = new testing::AssertionResult(InChild([] {
        fake_platform::ReleaseForkRegistration();
        fake_platform::ReleaseInitialisation();
        // Before the child calls Init, a grandchild of its own, with whatever id it gets, finds
        // the set-up just as cut short; both start.
        const bool grandchildStarted = InChild([] {
          Init();
          return fake_platform::StandardError() == "something" && SetUpByItself(0);
        });
        Init();
        return grandchildStarted && fake_platform::StandardError() == "something" &&
               fake_platform::Snapshot().threadsStarted == 1 && SetUpByItself(0);
      }));
      fake_platform::ReleaseForkRegistration();
    });
  }
};
// Ahead of every start-up routine of default priority, the component's among them.
__attribute__((init_priority(101))) ForkDuringRegistration forkDuringRegistration;
#endif

TEST(ForkStartTest, ChildForkedWhileTheForkHandlersAreRegisteredRegistersThemAndInitialises) {
#ifdef UNDER_THREAD_SANITIZER
  GTEST_SKIP() << "ThreadSanitizer cannot follow a thread started in the child of a fork "
                  "made while other threads ran";
#else
  forker->join();
  EXPECT_TRUE(*childResult);

  fake_platform::ReleaseInitialisation();
  Init();
  EXPECT_EQ(fake_platform::StandardError(), "something");
  EXPECT_EQ(fake_platform::Snapshot().threadsStarted, 1);
  EXPECT_TRUE(SetUpByItself(1));
#endif
}

}  // namespace
