// SPDX-License-Identifier: MIT
// Fork handlers of the host's registered before the component's, against the fake platform
// (POSIX). ctest runs each test in a process of its own.
//
// A fork while the initialisation thread is held as it marks run-time readiness, between the
// stage and the done flag: the component's prepare handler takes the last step itself as soon
// as it sees the stage, and opens the gate, and a host's prepare handler that runs after it
// calls Init inside fork. When the thread goes on, nothing it stores may put back the gate
// that was open: a later call would find the component not ready and wait.
//
// A host's child handler that runs before the component's calls Init in a child whose copy of
// the state was not wiped: that call sets the child's state up afresh, and the component's own
// child handler must leave it so.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "before_start_up.h"
#include "export/export.h"
#include "fake_platform.h"
#include "in_child.h"

namespace {

using fake_platform::Counts;

std::atomic<bool> initInPrepare{false};
std::atomic<bool> initInChild{false};
// What the child handler's Init left in the child's counts.
Counts afterTheHandler{};

void CallInitInPrepare() {
  if (initInPrepare) Init();
}

void CallInitInChild() {
  if (!initInChild) return;
  // The child keeps the parent's hold on initialisation, which would hold its own thread too.
  fake_platform::ReleaseInitialisation();
  Init();
  afterTheHandler = fake_platform::Snapshot();
}

// Before every start-up routine, after the fake's own handlers: glibc runs prepare handlers in
// the reverse order of their registration, so this one runs after the component's, which
// holds forks off, and before the fake's, which takes the fake's lock; child handlers in the
// order of their registration, so this one runs after the fake's and before the component's.
void RegisterBeforeTheComponent(int, char**, char**) {
  fake_platform::Snapshot();
  pthread_atfork(CallInitInPrepare, nullptr, CallInitInChild);
}
BEFORE_EVERY_START_UP_ROUTINE(RegisterBeforeTheComponent);

TEST(ForkOrderTest, AGateThatAPrepareHandlersInitOpenedStaysOpen) {
  // The thread held once it has set the done flag, as it marks run-time readiness.
  fake_platform::HoldTheThreadAfterItsFirstRelease();
  fake_platform::ReleaseInitialisation();
  fake_platform::WaitUntil([](const Counts& c) { return c.threadHeldAfterRelease; });

  // The prepare handler's Init takes the last step in the thread's place.
  initInPrepare = true;
  const pid_t child = fork();
  if (child == 0) _exit(0);
  initInPrepare = false;
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(fake_platform::StandardError(), "something");

  // The thread goes on and is held again as it sets the run-time event, with whatever it
  // stored between: a call now finds the component ready, without a wait.
  fake_platform::HoldSets();
  fake_platform::ReleaseTheThread();
  fake_platform::WaitUntil([](const Counts& c) { return c.setsHeld == 1; });
  const Counts before = fake_platform::Snapshot();
  std::thread caller([] { Init(); });
  fake_platform::WaitUntil([&](const Counts& c) {
    return c.writes > before.writes || c.waitCalls > before.waitCalls;
  });
  const int waitCalls = before.waitCalls;
  EXPECT_EQ(fake_platform::Snapshot().waitCalls, waitCalls) << "the stage was put back";
  fake_platform::ReleaseSets();
  caller.join();
  EXPECT_EQ(fake_platform::StandardError(), "somethingsomething");
}

// Forked once the component is ready (a fork that runs the handlers makes it ready before the
// copy). Zeroed again by the component's child handler after the handler's Init set the child
// up, the state would have the child's next Init start the component a second time: new locks,
// and a thread.
TEST(ForkOrderTest, AChildHandlersInitLeavesTheChildNothingToSetUpAgain) {
  fake_platform::KeepForgottenMemoryInChildren();
  initInChild = true;
  const auto nextInitSetsUpNothing = [](int threadsBefore) {
    if (afterTheHandler.threadsStarted != threadsBefore) return false;
    Init();
    const Counts now = fake_platform::Snapshot();
    return now.locksCreated == afterTheHandler.locksCreated &&
           now.threadsStarted == afterTheHandler.threadsStarted &&
           fake_platform::StandardError() == "somethingsomething";
  };
  fake_platform::ReleaseInitialisation();
  Init();
  // The handler's Init makes the child ready itself, as init has run in its history.
  EXPECT_TRUE(InChild([&] { return nextInitSetsUpNothing(0); }));
  EXPECT_EQ(fake_platform::StandardError(), "something");
}

}  // namespace
