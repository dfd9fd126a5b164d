// SPDX-License-Identifier: MIT
// Init against the fake platform: every call waits for both stages of readiness, all waiters
// are released together, writes never mix, and the readiness objects are made once. ctest
// runs each test in a process of its own, since each needs a component that is not yet
// ready.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "export/export.h"
#include "fake_platform.h"
#include "uuid.h"

namespace {

using fake_platform::Counts;

std::string Repeated(const std::string& text, int times) {
  std::string result;
  for (int i = 0; i < times; ++i) result += text;
  return result;
}

class HandshakeTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_platform::StandardError().empty() && !fake_platform::Snapshot().clockRead)
        << "each test needs a fresh process: run them through ctest";
  }

  // Starts threads that each call Init once and record whether randSource was already set
  // when Init returned.
  void StartCallers(int count) {
    for (int i = 0; i < count; ++i) {
      callers_.emplace_back([this] {
        Init();
        if (export_component::randSource == nullptr) ++returnedEarly_;
        ++returned_;
      });
    }
  }

  void JoinCallers() {
    for (auto& caller : callers_) caller.join();
  }

  std::vector<std::thread> callers_;
  std::atomic<int> returned_{0};
  std::atomic<int> returnedEarly_{0};
};

// Blocks until `count` threads wait on an event, or fails if a caller returned instead.
void ExpectWaiting(int count, const std::atomic<int>& returned) {
  fake_platform::WaitUntil([&](const Counts& c) { return c.waiting >= count || returned > 0; });
  EXPECT_EQ(returned, 0) << "Init returned before the component was ready";
}

TEST_F(HandshakeTest, CallsBeforeReadyWaitForBothStagesAndAreReleasedTogether) {
  constexpr int kCallers = 4;
  // Before run-time readiness: the callers create the readiness objects and wait.
  StartCallers(kCallers);
  ExpectWaiting(kCallers, returned_);

  // Run time ready, initialisers still running: the callers wait at the gate.
  fake_platform::StartInitialisation();
  fake_platform::WaitUntil([](const Counts& c) { return c.clockRead; });
  ExpectWaiting(kCallers, returned_);
  EXPECT_EQ(fake_platform::StandardError(), "");

  fake_platform::ReleaseClock();
  JoinCallers();
  EXPECT_EQ(returnedEarly_, 0) << "Init returned before init had seeded randSource";
  EXPECT_EQ(fake_platform::StandardError(), Repeated("something", kCallers));
  EXPECT_FALSE(fake_platform::Snapshot().writesOverlapped);
}

TEST_F(HandshakeTest, CallsDuringInitialisationReturnOnlyAfterInit) {
  fake_platform::StartInitialisation();
  fake_platform::WaitUntil([](const Counts& c) { return c.clockRead; });
  StartCallers(2);
  ExpectWaiting(2, returned_);

  fake_platform::ReleaseClock();
  JoinCallers();
  EXPECT_EQ(returnedEarly_, 0);
  EXPECT_EQ(fake_platform::StandardError(), "somethingsomething");
  EXPECT_FALSE(fake_platform::Snapshot().writesOverlapped);
  // init seeded the source from the clock's reading.
  EXPECT_EQ(export_component::randSource->State(),
            static_cast<std::uint64_t>(
                export_component::NanosecondsSinceEpoch(fake_platform::kClockReading)));
}

TEST_F(HandshakeTest, CallsAfterReadyNeitherWaitNorSkipAWrite) {
  fake_platform::ReleaseInitialisation();
  Init();
  const int waitCalls = fake_platform::Snapshot().waitCalls;

  Init();
  Init();
  EXPECT_EQ(fake_platform::Snapshot().waitCalls, waitCalls);
  EXPECT_EQ(fake_platform::StandardError(), Repeated("something", 3));
}

TEST_F(HandshakeTest, FirstInitAndInitialisationThreadRacingCreateTheObjectsOnce) {
  // Whichever side comes first is held inside the creation until the other has found it in
  // progress, so both really meet there.
  fake_platform::HoldCreationUntilContended();
  StartCallers(1);
  fake_platform::ReleaseInitialisation();
  JoinCallers();

  const Counts counts = fake_platform::Snapshot();
  EXPECT_EQ(counts.creatingThreads, 1);
  EXPECT_GT(counts.yields, 0);
  EXPECT_EQ(fake_platform::StandardError(), "something");
}

// Callers at each moment around readiness, each held there by the fake: waiting at the gate;
// arriving once the stage says ready and before the gate's event is set, so that they skip the
// gate and write while the others still wait; and queued for the print lock behind a write that
// is held. Every call returns only after init, and every write is whole and alone.
TEST_F(HandshakeTest, CallersAtEachMomentAroundReadinessReturnAfterInitAndWriteWhole) {
  constexpr int kAtTheGate = 4;
  constexpr int kInTheOpening = 4;
  constexpr int kCalls = 3;
  fake_platform::StartInitialisation();
  fake_platform::WaitUntil([](const Counts& c) { return c.clockRead; });
  StartCallers(kAtTheGate);
  ExpectWaiting(kAtTheGate, returned_);
  ASSERT_EQ(returned_, 0) << "no later moment can be held";
  const int lockWaitsBefore = fake_platform::Snapshot().lockWaits;

  // The gate opens in the stage, and its event is held unset.
  fake_platform::HoldSets();
  fake_platform::HoldWrites();
  fake_platform::ReleaseClock();
  fake_platform::WaitUntil([](const Counts& c) { return c.setsHeld == 1; });

  std::atomic<int> openingReturnedEarly{0};
  std::vector<std::thread> opening;
  for (int i = 0; i < kInTheOpening; ++i) {
    opening.emplace_back([&] {
      for (int call = 0; call < kCalls; ++call) {
        Init();
        // Reads what init wrote: a race with it if Init's return was not ordered after init.
        if (export_component::randSource->State() == 0) ++openingReturnedEarly;
      }
    });
  }
  // One of them in its write, held; the others asleep on the print lock behind it.
  fake_platform::WaitUntil([&](const Counts& c) {
    return c.writesHeld == 1 && c.lockWaits >= lockWaitsBefore + kInTheOpening - 1;
  });
  EXPECT_EQ(fake_platform::Snapshot().waiting, kAtTheGate) << "a caller at the gate went on";
  EXPECT_EQ(returned_, 0);

  // The gate's event set: its waiters join the queue for the print lock.
  fake_platform::ReleaseSets();
  fake_platform::WaitUntil([&](const Counts& c) {
    return c.waiting == 0 && c.lockWaits >= lockWaitsBefore + kInTheOpening - 1 + kAtTheGate;
  });
  fake_platform::ReleaseWrites();
  JoinCallers();
  for (auto& thread : opening) thread.join();

  EXPECT_EQ(returnedEarly_, 0);
  EXPECT_EQ(openingReturnedEarly, 0);
  EXPECT_EQ(fake_platform::StandardError(),
            Repeated("something", kAtTheGate + kInTheOpening * kCalls));
  EXPECT_FALSE(fake_platform::Snapshot().writesOverlapped);
}

// A caller that comes once another's Init has returned finds the component ready and never
// waits: only the component's own publication of readiness orders it after init. It reads what
// init wrote as it takes the print lock, the first thing that the fake sees of its call and
// before anything of the fake's could order it, and it learns of the other's return by a
// relaxed flag, which orders nothing. A relaxed store of the stage shows to ThreadSanitizer.
TEST_F(HandshakeTest, ACallerThatNeverWaitsSeesWhatInitWrote) {
  std::atomic<bool> firstReturned{false};
  std::uint64_t seen = 0;
  std::thread first([&] {
    Init();
    firstReturned.store(true, std::memory_order_relaxed);
  });
  std::thread second([&] {
    while (!firstReturned.load(std::memory_order_relaxed)) std::this_thread::yield();
    fake_platform::BeforeTheNextLockIsTaken([&] { seen = export_component::randSource->State(); });
    Init();
  });
  fake_platform::ReleaseInitialisation();
  first.join();
  second.join();
  EXPECT_EQ(seen, static_cast<std::uint64_t>(
                      export_component::NanosecondsSinceEpoch(fake_platform::kClockReading)));
  EXPECT_EQ(fake_platform::StandardError(), "somethingsomething");
}

// A caller that arrives between the stages, once the run time is ready and while init runs, and
// learns of it by a relaxed flag, skips the run-time wait and waits at the gate: only the
// component's publication of run-time readiness orders the gate's creation before that wait,
// which reads the event's storage as a real wait does. A relaxed store of the stage shows to
// ThreadSanitizer.
TEST_F(HandshakeTest, ACallerArrivingBetweenTheStagesWaitsAtAGateMadeBeforeIt) {
  std::atomic<bool> runtimeReady{false};
  std::thread caller([&] {
    while (!runtimeReady.load(std::memory_order_relaxed)) std::this_thread::yield();
    Init();
  });
  fake_platform::StartInitialisation();
  fake_platform::WaitUntil([](const Counts& c) { return c.clockRead; });
  runtimeReady.store(true, std::memory_order_relaxed);
  ExpectWaiting(1, returned_);
  fake_platform::ReleaseClock();
  caller.join();
  EXPECT_EQ(fake_platform::StandardError(), "something");
}

// Where a new thread needs the loader lock to begin (Windows), a caller never waits for a thread
// that has not begun: another thread may hold that lock while it waits for a lock of the
// caller's, as a DLL's start-up code that takes a host's lock does. The caller initialises in the
// thread's place, on its own thread; a second caller that comes meanwhile waits for it; and the
// thread, once it can run, ends touching nothing. The fake's thread, held before it starts, stands
// for one that cannot take the loader lock.
TEST_F(HandshakeTest, ACallerInitialisesInPlaceOfAThreadNotBegunWhereThreadsNeedTheLoaderLock) {
  fake_platform::NeedTheLoaderLockForNewThreads();
  StartCallers(1);  // claims the initialisation, and is held in init's clock read
  fake_platform::WaitUntil([](const Counts& c) { return c.clockRead; });
  StartCallers(1);  // finds the claim taken, and waits at the gate
  ExpectWaiting(1, returned_);
  fake_platform::ReleaseClock();
  JoinCallers();
  EXPECT_EQ(returnedEarly_, 0);
  EXPECT_EQ(fake_platform::StandardError(), "somethingsomething");
  EXPECT_FALSE(fake_platform::Snapshot().writesOverlapped);
  const export_component::Xor64Source* const source = export_component::randSource;
  const int locksCreated = fake_platform::Snapshot().locksCreated;

  // The thread, once it can run, finds the component initialised and ends, touching nothing:
  // the print lock made again under a writer would let writes mix.
  fake_platform::StartInitialisation();
  fake_platform::WaitUntil([](const Counts& c) { return c.threadsEnded == 1; });
  const Counts counts = fake_platform::Snapshot();
  EXPECT_EQ(counts.threadsStarted, 1) << "the first caller's Start made no thread";
  EXPECT_EQ(counts.creatingThreads, 1);
  EXPECT_EQ(counts.locksCreated, locksCreated) << "the thread started the run time again";
  EXPECT_EQ(export_component::randSource, source) << "init ran a second time";
}

// A thread that has claimed the initialisation runs, and needs the loader lock no more: a caller
// waits for it, also where threads need the loader lock to begin.
TEST_F(HandshakeTest, ACallerWaitsForAThreadAlreadyInitialisingWhereThreadsNeedTheLoaderLock) {
  fake_platform::NeedTheLoaderLockForNewThreads();
  fake_platform::StartInitialisation();
  fake_platform::WaitUntil([](const Counts& c) { return c.clockRead; });
  std::thread caller([this] {
    Init();
    ++returned_;
  });
  ExpectWaiting(1, returned_);
  fake_platform::ReleaseClock();
  caller.join();
  EXPECT_EQ(fake_platform::StandardError(), "something");
  EXPECT_EQ(fake_platform::Snapshot().keptLoaded, 1);
}

// Exit under Windows: ExitProcess has ended the initialisation thread wherever it was, and a
// DLL's detach code calls Init.
TEST_F(HandshakeTest, CallAtExitReturnsWithoutWritingWhenExitEndedTheThreadInsideInitialisation) {
  fake_platform::NeedTheLoaderLockForNewThreads();
  fake_platform::StartInitialisation();
  fake_platform::WaitUntil([](const Counts& c) { return c.clockRead; });
  fake_platform::EndProcess();
  Init();
  Init();
  EXPECT_EQ(fake_platform::StandardError(), "");
  EXPECT_EQ(fake_platform::Snapshot().waitCalls, 0) << "a call waited for a thread that is gone";
}

TEST_F(HandshakeTest, CallAtExitInitialisesAndWritesWhenTheThreadNeverBegan) {
  fake_platform::NeedTheLoaderLockForNewThreads();
  fake_platform::ReleaseClock();
  fake_platform::EndProcess();
  Init();
  Init();
  EXPECT_EQ(fake_platform::StandardError(), "somethingsomething");
  EXPECT_NE(export_component::randSource, nullptr);
}

}  // namespace
