// SPDX-License-Identifier: MIT
// fork at each stage of the component's life cycle, against the fake platform, both as fork()
// does it and as a fork does that began before the component registered its fork handlers, so
// that none of them runs, and as fork() does it where the kernel does not wipe the component's
// per-process page, so that the child's fork handler alone starts the child over: the child's
// Init returns once the component is ready in the child and writes whole, init runs once in
// each process's history, and the parent goes on as if nothing had happened. ctest runs each
// test in a process of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "export/export.h"
#include "fake_platform.h"
#include "in_child.h"
#include "uuid.h"

namespace {

using fake_platform::Counts;

// Whether the fork runs the component's fork handlers, as fork() does, or none of them; and
// whether the kernel hands the child the per-process page zeroed or a copy of it.
enum class Handlers { kRun, kSkipped, kRunWithoutTheWipe };

void PrintTo(Handlers handlers, std::ostream* out) {
  switch (handlers) {
    case Handlers::kRun:
      *out << "fork()";
      break;
    case Handlers::kSkipped:
      *out << "a fork that skips the handlers";
      break;
    case Handlers::kRunWithoutTheWipe:
      *out << "fork() with no wipe of the page";
      break;
  }
}

class ForkTest : public testing::TestWithParam<Handlers> {
 protected:
  void SetUp() override {
#ifdef UNDER_THREAD_SANITIZER
    if (!HandlersRun()) {
      GTEST_SKIP() << "ThreadSanitizer follows fork() but not _Fork(), which leaves its records "
                      "of the child's locks wrong";
    }
#endif
    if (GetParam() == Handlers::kRunWithoutTheWipe) fake_platform::KeepForgottenMemoryInChildren();
  }

  bool HandlersRun() const { return GetParam() != Handlers::kSkipped; }
  testing::AssertionResult InChildOfFork(const std::function<bool()>& check) const {
    return InChild(check, HandlersRun() ? &fork : &fake_platform::ForkWithoutTheComponentsHandlers);
  }
};

std::string HandlersName(const testing::TestParamInfo<Handlers>& param) {
  switch (param.param) {
    case Handlers::kRun:
      return "WithHandlers";
    case Handlers::kSkipped:
      return "WithoutHandlers";
    case Handlers::kRunWithoutTheWipe:
      return "WithHandlersWithoutTheWipe";
  }
  return "";
}

INSTANTIATE_TEST_SUITE_P(, ForkTest,
                         testing::Values(Handlers::kRun, Handlers::kSkipped,
                                         Handlers::kRunWithoutTheWipe),
                         HandlersName);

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

// Forked once init has run: the child reads no clock, starts no thread and keeps the source it
// inherited.
bool ChildOfAnInitialisedProcessWritesWhole() {
  return ChildInitWritesWhole() && !fake_platform::Snapshot().clockRead &&
         fake_platform::Snapshot().threadsStarted == 0 &&
         export_component::randSource->State() == SeedOfTheClock();
}

TEST_P(ForkTest, ForkBeforeRunTimeReadinessWaitsForTheStartOrTheChildStartsOver) {
#ifdef UNDER_THREAD_SANITIZER
  // Its records of the parent's threads outlive the fork, and a thread started in the child
  // on a stack that one of them had makes it stop the process.
  GTEST_SKIP() << "ThreadSanitizer cannot follow a thread started in the child of a fork "
                  "made while other threads ran";
#endif
  // The initialisation thread is held before it starts, and a caller waits for it.
  std::thread caller([] { Init(); });
  fake_platform::WaitUntil([](const Counts& c) { return c.waiting == 1; });

  if (HandlersRun()) {
    // The fork lets the start come through first, and the last step, so that nothing the
    // caller waits for is left waiting on the fork: the child is a ready process's.
    std::thread forker(
        [this] { EXPECT_TRUE(InChildOfFork(ChildOfAnInitialisedProcessWritesWhole)); });
    const int yields = fake_platform::Snapshot().yields;
    fake_platform::WaitUntil([yields](const Counts& c) { return c.yields > yields; });
    EXPECT_EQ(fake_platform::Snapshot().forks, 0) << "fork went on with the start under way";
    fake_platform::ReleaseInitialisation();
    forker.join();
  } else {
    EXPECT_TRUE(InChildOfFork([] {
      fake_platform::ReleaseInitialisation();
      // A thread of its own initialises the child, and init runs there.
      return ChildInitWritesWhole() && fake_platform::Snapshot().threadsStarted == 1 &&
             fake_platform::Snapshot().clockRead;
    }));
    EXPECT_EQ(export_component::randSource, nullptr) << "the parent was initialised by the fork";
    fake_platform::ReleaseInitialisation();
  }

  caller.join();
  EXPECT_EQ(fake_platform::StandardError(), "something");
  EXPECT_EQ(fake_platform::Snapshot().threadsStarted, 1);
}

TEST_P(ForkTest, ForkWhileInitRunsWaitsForItOrTheChildRunsItAgain) {
  fake_platform::StartInitialisation();
  fake_platform::WaitUntil([](const Counts& c) { return c.clockRead; });

  if (HandlersRun()) {
    std::thread forker(
        [this] { EXPECT_TRUE(InChildOfFork(ChildOfAnInitialisedProcessWritesWhole)); });
    // The fork waits for init to finish; only then let init go.
    fake_platform::WaitUntil([](const Counts& c) { return c.lockWaits > 0 || c.forks > 0; });
    EXPECT_EQ(fake_platform::Snapshot().forks, 0) << "fork went on in the middle of init";
    fake_platform::ReleaseClock();
    forker.join();
  } else {
    // Nothing makes this fork wait, and in the child init never finished: a thread of the
    // child's own runs it from the start.
    EXPECT_TRUE(InChildOfFork([] {
      fake_platform::ReleaseClock();
      return ChildInitWritesWhole() && fake_platform::Snapshot().threadsStarted == 1 &&
             fake_platform::Snapshot().clockRead;
    }));
    fake_platform::ReleaseClock();
  }

  Init();
  EXPECT_EQ(fake_platform::StandardError(), "something");
}

TEST_P(ForkTest, ChildForkedWhenReadyStaysReady) {
  fake_platform::ReleaseInitialisation();
  Init();
  const export_component::Xor64Source* const source = export_component::randSource;

  EXPECT_TRUE(InChildOfFork([source] {
    const bool written = ChildInitWritesWhole();
    const Counts counts = fake_platform::Snapshot();
    return written && counts.waitCalls == 0 && counts.threadsStarted == 0 && !counts.clockRead &&
           export_component::randSource == source;
  }));

  // The parent's fork is over: its next Init takes the ready path again, which asks nothing of
  // the platform before the print lock (a fork left marked under way would ask the process id).
  const int asked = fake_platform::Snapshot().processIdCalls;
  Init();
  EXPECT_EQ(fake_platform::Snapshot().processIdCalls, asked) << "Init took the slow path";
  EXPECT_EQ(fake_platform::StandardError(), "somethingsomething");
}

// The process's set-up is done once in a history: a child, and a child of that child, has the
// one set of fork handlers it inherited and neither registers them nor pins the object again.
// Done again in every child, the handlers would pile up and run once more with each generation.
TEST_P(ForkTest, EveryGenerationKeepsTheOneSetOfForkHandlersAndSetsUpNothingAgain) {
  fake_platform::ReleaseInitialisation();
  Init();
  ASSERT_EQ(fake_platform::Snapshot().forkHandlerSets, 1);
  ASSERT_EQ(fake_platform::Snapshot().keptLoaded, 1);

  const auto setUpNothingAgain = [] {
    const Counts counts = fake_platform::Snapshot();
    return counts.forkHandlerSets == 1 && counts.keptLoaded == 0;
  };
  EXPECT_TRUE(InChildOfFork([&] {
    const bool child = ChildInitWritesWhole() && setUpNothingAgain();
    const bool grandchild =
        InChildOfFork([&] { return ChildInitWritesWhole() && setUpNothingAgain(); });
    return child && grandchild && setUpNothingAgain();
  }));
  EXPECT_EQ(fake_platform::Snapshot().forkHandlerSets, 1);
}

TEST_P(ForkTest, ForkWhileAnotherThreadHoldsThePrintLockNeitherStallsNorLeavesItHeld) {
  fake_platform::ReleaseInitialisation();
  Init();
  fake_platform::HoldWrites();
  std::thread writer([] { Init(); });  // stuck in its write, as on a full pipe
  fake_platform::WaitUntil([](const Counts& c) { return c.writesHeld == 1; });

  EXPECT_TRUE(InChildOfFork([] {
    fake_platform::ReleaseWrites();  // the child's own writes go through
    return ChildInitWritesWhole();
  }));

  fake_platform::ReleaseWrites();
  writer.join();
  EXPECT_EQ(fake_platform::StandardError(), "somethingsomething");
}

// A thread's Init that comes while another thread's fork, the process's first, is inside the
// component's prepare handler is the parent's: it must not take itself for the child and undo
// the mark of the fork under way. Undone, the component's child handler would leave the child,
// whose copy of the state the kernel did not wipe, the parent's print lock, held there by a
// writer stuck in its write: the child's Init would wait for it for ever.
TEST(ForkUnderWayTest, AnInitWhileTheForkIsInThePrepareHandlerLeavesTheChildItsOwnState) {
  fake_platform::KeepForgottenMemoryInChildren();
  fake_platform::ReleaseInitialisation();
  Init();
  fake_platform::HoldWrites();
  std::thread writer([] { Init(); });  // stuck in its write, as on a full pipe
  fake_platform::WaitUntil([](const Counts& c) { return c.writesHeld == 1; });

  // The fork is held in the prepare handler, as it asks the process's id.
  std::thread forker([] {
    fake_platform::HoldMyNextProcessId();
    EXPECT_TRUE(InChild([] {
      fake_platform::ReleaseWrites();  // the child's own writes go through
      return ChildInitWritesWhole();
    }));
  });
  const bool held = fake_platform::WaitUntil(
      [](const Counts& c) { return c.processIdsHeld == 1 || c.forks == 1; },
      std::chrono::seconds(10));
  EXPECT_TRUE(held && fake_platform::Snapshot().processIdsHeld == 1)
      << "the fork's prepare handler asked no process id, where the test holds it";
  // A third thread's Init runs into that moment, on to the print lock that the writer holds.
  const int lockWaits = fake_platform::Snapshot().lockWaits;
  std::thread caller([] { Init(); });
  fake_platform::WaitUntil([&](const Counts& c) { return c.lockWaits > lockWaits; });
  fake_platform::ReleaseProcessId();
  forker.join();

  fake_platform::ReleaseWrites();
  writer.join();
  caller.join();
  EXPECT_EQ(fake_platform::StandardError(), "somethingsomethingsomething");
}

}  // namespace
