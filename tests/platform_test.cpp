// The real OS layer that the component is built on.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <process.h>
#else
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "in_child.h"
#endif

namespace platform = export_component::platform;

namespace {

TEST(EventTest, SettingReleasesEveryWaiterAndStaysSet) {
  static platform::Event event;  // static, as the component keeps them
  ASSERT_TRUE(platform::Create(event));
  std::atomic<bool> setCalled{false};
  std::atomic<int> releasedEarly{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 8; ++i) {
    waiters.emplace_back([&] {
      platform::Wait(event);
      if (!setCalled) ++releasedEarly;
    });
  }
  setCalled = true;
  ASSERT_TRUE(platform::Set(event));
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(releasedEarly, 0);

  platform::Wait(event);  // already set: returns at once
  EXPECT_TRUE(platform::Set(event));
}

TEST(LockTest, HolderMayTakeItAgainAndOthersGetItOnceFullyReleased) {
  static platform::Lock lock;
  platform::Create(lock);
  platform::Acquire(lock);
  platform::Acquire(lock);
  platform::Release(lock);
  int shared = 0;
  std::thread other([&] {
    platform::Acquire(lock);
    shared = 2;
    platform::Release(lock);
  });
  shared = 1;
  platform::Release(lock);
  other.join();
  EXPECT_EQ(shared, 2);
}

TEST(LockTest, ExcludesEveryOtherThreadUnderContention) {
  static platform::Lock lock;
  platform::Create(lock);
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  long long total = 0;  // plain: only the lock orders the threads' updates
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        platform::Acquire(lock);
        platform::Acquire(lock);
        const long long seen = total;
        platform::Release(lock);
        total = seen + 1;  // still held once
        platform::Release(lock);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(total, kThreads * kRounds);
}

platform::Event threadRan;

TEST(StartThreadTest, RunsTheEntryOnANewThread) {
  ASSERT_TRUE(platform::Create(threadRan));
  ASSERT_EQ(platform::StartThread([] { platform::Set(threadRan); }), 0);
  platform::Wait(threadRan);
}

TEST(CurrentProcessIdTest, IsTheProcesssOwnAndAChildOfForkHasAnother) {
  const std::uint32_t self = platform::CurrentProcessId();
  EXPECT_NE(self, 0u);
#ifdef _WIN32
  EXPECT_EQ(self, static_cast<std::uint32_t>(_getpid()));
#else
  EXPECT_EQ(self, static_cast<std::uint32_t>(getpid()));
  EXPECT_TRUE(InChild([self] { return platform::CurrentProcessId() != self; }))
      << "the child had its parent's id";
#endif
}

TEST(AbortProcessDeathTest, EndsAbnormallyWithoutAMessageOfItsOwn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#ifdef _WIN32
  const auto abnormal = testing::ExitedWithCode(3);
#else
  const auto abnormal = testing::KilledBySignal(SIGABRT);
#endif
  EXPECT_EXIT(platform::AbortProcess(), abnormal, "^$");
}

TEST(WallClockTest, AgreesWithTheSystemClock) {
  using namespace std::chrono;
  const platform::WallTime now = platform::ReadWallClock();
  EXPECT_GE(now.nanoseconds, 0);
  EXPECT_LT(now.nanoseconds, 1000000000);
  const auto system = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(static_cast<double>(now.seconds), static_cast<double>(system), 60.0);
}

#ifndef _WIN32
TEST(StartThreadTest, TheThreadBlocksEverySignalFromItsStartAndTheCallersMaskStays) {
  // The caller blocks a signal of its own, so that a thread that merely inherited the
  // caller's mask, or a caller whose mask was changed and not put back, shows.
  sigset_t callerMask;
  sigemptyset(&callerMask);
  sigaddset(&callerMask, SIGUSR2);
  sigset_t saved;
  pthread_sigmask(SIG_SETMASK, &callerMask, &saved);

  static sigset_t threadMask;
  static platform::Event maskRead;
  ASSERT_TRUE(platform::Create(maskRead));
  ASSERT_EQ(platform::StartThread([] {
              pthread_sigmask(SIG_SETMASK, nullptr, &threadMask);
              platform::Set(maskRead);
            }),
            0);
  platform::Wait(maskRead);
  sigset_t callerAfter;
  pthread_sigmask(SIG_SETMASK, &saved, &callerAfter);

  for (int signal = 1; signal <= SIGRTMAX; ++signal) {
    // SIGKILL and SIGSTOP cannot be blocked; the C library keeps the signals between the
    // standard ones and SIGRTMIN for itself.
    if (signal == SIGKILL || signal == SIGSTOP || (signal > SIGSYS && signal < SIGRTMIN)) {
      continue;
    }
    EXPECT_TRUE(sigismember(&threadMask, signal)) << "signal " << signal << " is not blocked";
    EXPECT_EQ(sigismember(&callerAfter, signal), signal == SIGUSR2)
        << "the caller's mask changed at signal " << signal;
  }
}

// Points standard error at a pipe whose reader has gone, for the life of the object.
class BrokenStandardError {
 public:
  BrokenStandardError() : saved_(dup(STDERR_FILENO)) {
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    close(ends[0]);
    dup2(ends[1], STDERR_FILENO);
    close(ends[1]);
  }
  ~BrokenStandardError() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

bool SigpipePending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE);
}

sigset_t OnlySigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}
#endif

TEST(WriteToStandardErrorTest, BrokenPipeNeitherKillsNorLeavesASignalBehind) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no SIGPIPE: a write to a broken pipe just fails";
#else
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  struct sigaction previous {};
  sigaction(SIGPIPE, &defaultAction, &previous);
  {
    BrokenStandardError broken;
    platform::WriteToStandardError("something", 9);  // with SIGPIPE's default action
  }
  EXPECT_FALSE(SigpipePending());
  struct sigaction after {};
  sigaction(SIGPIPE, nullptr, &after);
  EXPECT_EQ(after.sa_handler, SIG_DFL) << "the host's disposition must stay as it was";
  sigaction(SIGPIPE, &previous, nullptr);
#endif
}

TEST(WriteToStandardErrorTest, LeavesTheHostsOwnPendingSigpipeAlone) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no SIGPIPE";
#else
  const sigset_t sigpipe = OnlySigpipe();
  sigset_t previousMask;
  pthread_sigmask(SIG_BLOCK, &sigpipe, &previousMask);
  pthread_kill(pthread_self(), SIGPIPE);
  {
    BrokenStandardError broken;
    platform::WriteToStandardError("something", 9);
  }
  EXPECT_TRUE(SigpipePending());
  int taken = 0;
  sigwait(&sigpipe, &taken);
  EXPECT_FALSE(SigpipePending());

  // Blocked by the host and not pending: the write's own signal is taken back.
  {
    BrokenStandardError broken;
    platform::WriteToStandardError("something", 9);
  }
  EXPECT_FALSE(SigpipePending());
  pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
#endif
}

}  // namespace
