// fork at each stage of the component's life cycle, against the fake platform: the child's
// Init returns once the component is ready in the child and writes whole, init runs once in
// each process's history, and the parent goes on as if nothing had happened. ctest runs
// each test in a process of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "export/export.h"
#include "fake_platform.h"
#include "in_child.h"
#include "uuid.h"

namespace {

using fake_platform::Counts;

// The child's Init writes once, whole, and afterwards the component is seeded.
bool ChildInitWritesWhole() {
  Init();
  return fake_platform::StandardError() == "something" &&
         !fake_platform::Snapshot().writesOverlapped && export_component::randSource != nullptr;
}

std::uint64_t SeedOfTheClock() {
  return static_cast<std::uint64_t>(
      export_component::NanosecondsSinceEpoch(fake_platform::kClockReading));
}

TEST(ForkTest, ChildForkedBeforeRunTimeReadinessStartsOverAndInitialisesItself) {
#ifdef UNDER_THREAD_SANITIZER
  // Its records of the parent's threads outlive the fork, and a thread started in the child
  // on a stack that one of them had makes it stop the process.
  GTEST_SKIP() << "ThreadSanitizer cannot follow a thread started in the child of a fork "
                  "made while other threads ran";
#endif
  // The initialisation thread is held before it starts, and a caller waits for it.
  std::thread caller([] { Init(); });
  fake_platform::WaitUntil([](const Counts& c) { return c.waiting == 1; });

  EXPECT_TRUE(InChild([] {
    fake_platform::ReleaseInitialisation();
    // A thread of its own initialises the child, and init runs there.
    return ChildInitWritesWhole() && fake_platform::Snapshot().threadsStarted == 1 &&
           fake_platform::Snapshot().clockRead;
  }));

  EXPECT_EQ(export_component::randSource, nullptr) << "the parent was initialised by the fork";
  fake_platform::ReleaseInitialisation();
  caller.join();
  EXPECT_EQ(fake_platform::StandardError(), "something");
  EXPECT_EQ(fake_platform::Snapshot().threadsStarted, 1);
}

TEST(ForkTest, ForkWhileInitRunsWaitsForItAndTheChildKeepsTheSource) {
  fake_platform::StartInitialisation();
  fake_platform::WaitUntil([](const Counts& c) { return c.clockRead; });

  std::thread forker([] {
    EXPECT_TRUE(InChild([] {
      // Forked after init: the child reads no clock and keeps the source it inherited.
      return ChildInitWritesWhole() && !fake_platform::Snapshot().clockRead &&
             fake_platform::Snapshot().threadsStarted == 0 &&
             export_component::randSource->State() == SeedOfTheClock();
    }));
  });
  // The fork waits for init to finish; only then let init go.
  fake_platform::WaitUntil([](const Counts& c) { return c.lockWaits > 0 || c.forks > 0; });
  EXPECT_EQ(fake_platform::Snapshot().forks, 0) << "fork went on in the middle of init";
  fake_platform::ReleaseClock();
  forker.join();

  Init();
  EXPECT_EQ(fake_platform::StandardError(), "something");
}

TEST(ForkTest, ChildForkedWhenReadyStaysReady) {
  fake_platform::ReleaseInitialisation();
  Init();
  const export_component::Xor64Source* const source = export_component::randSource;

  EXPECT_TRUE(InChild([source] {
    const bool written = ChildInitWritesWhole();
    const Counts counts = fake_platform::Snapshot();
    return written && counts.waitCalls == 0 && counts.threadsStarted == 0 && !counts.clockRead &&
           export_component::randSource == source;
  }));

  Init();
  EXPECT_EQ(fake_platform::StandardError(), "somethingsomething");
}

TEST(ForkTest, ForkWhileAnotherThreadHoldsThePrintLockNeitherStallsNorLeavesItHeld) {
  fake_platform::ReleaseInitialisation();
  Init();
  fake_platform::HoldWrites();
  std::thread writer([] { Init(); });  // stuck in its write, as on a full pipe
  fake_platform::WaitUntil([](const Counts& c) { return c.writesHeld == 1; });

  EXPECT_TRUE(InChild([] {
    fake_platform::ReleaseWrites();  // the child's own writes go through
    return ChildInitWritesWhole();
  }));

  fake_platform::ReleaseWrites();
  writer.join();
  EXPECT_EQ(fake_platform::StandardError(), "somethingsomething");
}

}  // namespace
