// SPDX-License-Identifier: MIT
// The component on the real platform layer, the one the program ships with (on Windows the
// Win32 calls), with init held: many callers that came while it ran all wait, every one of
// them returns only once it is done, and init runs once.
//
// The link wraps two of the component's own functions (the linker's --wrap): init, so that
// the test can hold it, and the platform's Wait, so that it can count the callers asleep in
// it. Both wrappers call the real function; everything else is the component as shipped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "export/export.h"
#include "platform/platform.h"

void RealInit() __asm__("__real__ZN16export_component4initEv");
void RealWait(export_component::platform::Event& event) __asm__(
    "__real__ZN16export_component8platform4WaitERNS0_5EventE");

namespace {

// What the wrappers share with the test. The component's start-up routine starts the
// initialisation thread before main, and so before this file's objects with a constructor may
// be made: it is made on first use. It is never destroyed, since in a run that only lists the
// tests the process ends with the initialisation thread still held in init, waiting on it.
struct Held {
  std::mutex mutex;
  std::condition_variable changed;
  bool initLetGo = false;
  int initRuns = 0;  // calls of init, the held one among them
  int waits = 0;     // calls of the platform's Wait
};
Held& held() {
  static Held* const state = new Held;
  return *state;
}
std::atomic<bool> initDone{false};

template <typename Condition>
bool AwaitHeld(Condition condition) {
  std::unique_lock lock(held().mutex);
  return held().changed.wait_for(lock, std::chrono::seconds(30), [&] { return condition(held()); });
}

void Change(void (*change)(Held&)) {
  {
    std::lock_guard lock(held().mutex);
    change(held());
  }
  held().changed.notify_all();
}

}  // namespace

void WrappedInit() __asm__("__wrap__ZN16export_component4initEv");
void WrappedInit() {
  Change([](Held& h) { ++h.initRuns; });
  AwaitHeld([](const Held& h) { return h.initLetGo; });
  RealInit();
  initDone.store(true);
}

void WrappedWait(export_component::platform::Event& event) __asm__(
    "__wrap__ZN16export_component8platform4WaitERNS0_5EventE");
void WrappedWait(export_component::platform::Event& event) {
  Change([](Held& h) { ++h.waits; });
  RealWait(event);
}

namespace {

TEST(RealLayerTest, CallersWaitingWhileInitRunsReturnAfterItAndItRunsOnce) {
  ASSERT_TRUE(AwaitHeld([](const Held& h) { return h.initRuns == 1; }))
      << "the initialisation thread never came to init";
  constexpr int kCallers = 16;
  std::atomic<int> returnedBeforeInitWasDone{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      Init();
      if (!initDone.load()) ++returnedBeforeInitWasDone;
    });
  }
  // Run-time readiness comes before init, so each caller waits at the gate alone, once; one
  // that ran init itself in the thread's place would be held there instead.
  const bool allIn =
      AwaitHeld([](const Held& h) { return h.waits + (h.initRuns - 1) >= kCallers; });
  Change([](Held& h) { h.initLetGo = true; });
  for (std::thread& caller : callers) caller.join();
  ASSERT_TRUE(allIn) << "the callers never all came to wait";
  EXPECT_EQ(returnedBeforeInitWasDone.load(), 0);
  std::lock_guard lock(held().mutex);
  EXPECT_EQ(held().initRuns, 1);
  EXPECT_EQ(held().waits, kCallers);
}

}  // namespace
