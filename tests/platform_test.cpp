// SPDX-License-Identifier: MIT
// The real OS layer that the component is built on.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <errno.h>
#include <process.h>

#include <utility>
#else
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "asleep.h"
#include "fork_without_handlers.h"
#include "in_child.h"
#include "seccomp_filter.h"

#ifndef EXPORT_POSIX_LAYER_GENERIC
#define EXPORT_POSIX_LAYER_GENERIC 0
#endif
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

TEST(EventTest, WhatWasWrittenBeforeSettingIsSeenAfterWaiting) {
  // Plain memory, written once the waiters have started, so that only the event orders the
  // write before their reads: an event that sets or reads its word relaxed shows to
  // ThreadSanitizer, whether a waiter came before the setting or after it.
  static platform::Event event;
  ASSERT_TRUE(platform::Create(event));
  static int written = 0;
  int seen[4] = {};
  std::vector<std::thread> waiters;
  for (int& mine : seen) {
    waiters.emplace_back([&mine] {
      platform::Wait(event);
      mine = written;
    });
  }
  written = 42;
  ASSERT_TRUE(platform::Set(event));
  for (auto& waiter : waiters) waiter.join();
  for (const int mine : seen) EXPECT_EQ(mine, 42);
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

#ifdef _WIN32
// _beginthread as the test chooses: failing once with the error number it is given, else the C
// run time's own (the test links with its import wrapped).
using BeginThread = std::uintptr_t(__cdecl*)(_beginthread_proc_type, unsigned, void*);
extern "C" BeginThread __real___imp__beginthread;
int beginThreadFailsWith = 0;

std::uintptr_t __cdecl BeginThreadAsChosen(_beginthread_proc_type entry, unsigned stack,
                                           void* argument) {
  if (const int error = std::exchange(beginThreadFailsWith, 0); error != 0) {
    errno = error;
    return static_cast<std::uintptr_t>(-1);
  }
  return __real___imp__beginthread(entry, stack, argument);
}

extern "C" BeginThread __wrap___imp__beginthread;
BeginThread __wrap___imp__beginthread = BeginThreadAsChosen;

// A failed _beginthread says why in errno, and that number is StartThread's, as the POSIX
// layer's is pthread_create's: the fatal line prints it.
TEST(StartThreadTest, GivesTheErrorNumberThatTheFailedCreationLeft) {
  for (const int error : {EAGAIN, EACCES, EINVAL}) {
    beginThreadFailsWith = error;
    EXPECT_EQ(platform::StartThread([] {}), error);
  }
  ASSERT_TRUE(platform::Create(threadRan));
  ASSERT_EQ(platform::StartThread([] { platform::Set(threadRan); }), 0);
  platform::Wait(threadRan);
}
#endif

#ifndef _WIN32
// Built with posix_generic.cpp rather than linux.cpp.
constexpr bool kGenericLayer = EXPORT_POSIX_LAYER_GENERIC;

// Pages of their own, as the component keeps its per-process state; and memory beside them.
alignas(platform::kMaxPageSize) unsigned char forgotten[platform::kMaxPageSize];
alignas(platform::kMaxPageSize) unsigned char partOfAPage[platform::kMaxPageSize];

TEST(ForgetInChildrenTest, AChildOfForkReadsZeroAndTheParentKeepsItsBytes) {
  if (kGenericLayer)
    GTEST_SKIP() << "the generic layer leaves forgetting to the child's fork handler";
  platform::ForgetInChildren(forgotten, sizeof forgotten);
  forgotten[0] = 1;
  forgotten[sizeof forgotten - 1] = 2;
  // A fork that runs no handlers: the kernel's wipe needs none.
  EXPECT_TRUE(InChild([] { return forgotten[0] == 0 && forgotten[sizeof forgotten - 1] == 0; },
                      ForkWithoutHandlers));
  EXPECT_EQ(forgotten[0], 1);
  EXPECT_EQ(forgotten[sizeof forgotten - 1], 2);
}

// Memory that is not whole pages of the running kernel is not wiped, since the kernel would wipe
// the rest of its page with it: the child's fork handler forgets it instead.
TEST(ForgetInChildrenTest, MemoryThatIsNotWholePagesIsLeftAsItIsWithWhatIsBesideIt) {
  const auto pageSize = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  ASSERT_LE(pageSize, sizeof partOfAPage) << "a page larger than the architecture's largest";
  platform::ForgetInChildren(partOfAPage, pageSize / 2);
  partOfAPage[0] = 1;
  partOfAPage[pageSize - 1] = 2;
  EXPECT_TRUE(InChild(
      [] {
        return partOfAPage[0] == 1 &&
               partOfAPage[static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) - 1] == 2;
      },
      ForkWithoutHandlers));
}

#endif

// What the wipe is asked for on each page size that Linux kernels run with, for memory laid
// out as the component's state is (kMaxPageSize-aligned, kMaxPageSize long) and otherwise.
TEST(IsWholePagesTest, TheStateIsWholePagesOfEveryPageSizeUpToTheArchitecturesLargest) {
  struct Case {
    std::uintptr_t address;
    std::size_t size;
    std::size_t pageSize;
    bool wholePages;
  };
  constexpr std::size_t k4 = 4096, k16 = 16384, k64 = 65536;
  const Case cases[] = {
      // The state of an architecture whose largest page is 64 KiB, at an address of that
      // alignment, on a kernel of each page size.
      {16 * k64, k64, k4, true},
      {16 * k64, k64, k16, true},
      {16 * k64, k64, k64, true},
      // A loader that aligns only to the running page size, on a 4 or 16 KiB kernel.
      {16 * k64 + k4, k64, k4, true},
      {16 * k64 + k16, k64, k16, true},
      // The 4 KiB state of x86 on a kernel with larger pages: the wipe would take neighbours.
      {16 * k64, k4, k16, false},
      {16 * k64, k4, k64, false},
      // An address inside a page, and a page larger than any the state is made for.
      {16 * k64 + k4, k64, k64, false},
      {16 * k64, k64, 2 * k64, false},
      {16 * k64, 0, k4, false},
      {16 * k64, k64, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::IsWholePages(c.address, c.size, c.pageSize), c.wholePages)
        << c.size << " bytes at " << std::hex << c.address << " on pages of " << std::dec
        << c.pageSize;
  }
  EXPECT_EQ(platform::kMaxPageSize % 4096, 0u);
}

// Ends the process abnormally, with nothing of its own on standard error, and the line it is
// given whole even where standard error is fully buffered, which abort does not flush.
TEST(AbortProcessDeathTest, EndsAbnormallyWithTheLineItIsGivenAndNothingOfItsOwn) {
#ifdef GTEST_FLAG_SET
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#else  // GoogleTest before 1.11
  testing::GTEST_FLAG(death_test_style) = "threadsafe";
#endif
#ifdef _WIN32
  const auto abnormal = testing::ExitedWithCode(3);
#else
  const auto abnormal = testing::KilledBySignal(SIGABRT);
#endif
#ifdef TEST_EMULATOR
  // The child runs this program again by its path, which the kernel cannot run for another
  // CPU: it runs the emulator that runs this one, with the program's path first. qemu-user
  // adds a line of its own when the program it runs dies of a signal that dumps core.
  std::vector<std::string> command = testing::internal::GetArgvs();
  command.insert(command.begin(), TEST_EMULATOR);
  testing::internal::SetInjectableArgvs(command);
  const char* const nothingOfItsOwn =
      "^(qemu: uncaught target signal [0-9]+ \\([^)]*\\) - core dumped\n)?$";
  const char* const theLineAlone =
      "^runtime: a line\n(qemu: uncaught target signal [0-9]+ \\([^)]*\\) - core dumped\n)?$";
#else
  const char* const nothingOfItsOwn = "^$";
  const char* const theLineAlone = "^runtime: a line\r?\n$";
#endif
  EXPECT_EXIT(platform::AbortProcess(), abnormal, nothingOfItsOwn);
  static char buffer[4096];
  EXPECT_EXIT(
      {
        std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
        platform::AbortProcess("runtime: a line\n");
      },
      abnormal, theLineAlone);
}

TEST(WallClockTest, AgreesWithTheSystemClock) {
  using namespace std::chrono;
  const platform::WallTime now = platform::ReadWallClock();
  EXPECT_GE(now.nanoseconds, 0);
  EXPECT_LT(now.nanoseconds, 1000000000);
  const auto system = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(static_cast<double>(now.seconds), static_cast<double>(system), 60.0);
}

#ifdef _WIN32
// Windows has no fork, so no caller is ever inside one: were one taken to be, every Init that
// waits would take the initialisation's last step itself, racing the thread, and init could
// run twice. Whatever the guard's storage holds, and whoever has held it off.
TEST(ForkGuardTest, NoCallerHoldsForksOffOnWindowsWhateverTheGuard) {
  for (const int fill : {0x00, 0x01, 0xff}) {
    platform::ForkGuard guard;
    std::memset(guard.storage, fill, sizeof guard.storage);
    EXPECT_FALSE(platform::CallerHoldsForksOff(guard)) << "storage of " << fill;
    platform::HoldOffForks(guard);
    EXPECT_FALSE(platform::CallerHoldsForksOff(guard)) << "held off, storage of " << fill;
    platform::AllowForks(guard);
  }
}
#endif

#ifndef _WIN32
TEST(WallClockTest, ReadsAtNanosecondsBetweenTwoReadingsOfTheSystemClock) {
  // A clock read more coarsely (microseconds, say) falls behind the reading just before it
  // whenever both lie in the same tick, which over a thousand tries is all but certain.
  const auto nanoseconds = [](std::int64_t seconds, std::int64_t fraction) {
    return seconds * 1000000000 + fraction;
  };
  for (int i = 0; i < 1000; ++i) {
    timespec before;
    timespec after;
    clock_gettime(CLOCK_REALTIME, &before);
    const platform::WallTime now = platform::ReadWallClock();
    clock_gettime(CLOCK_REALTIME, &after);
    const std::int64_t reading = nanoseconds(now.seconds, now.nanoseconds);
    ASSERT_LE(nanoseconds(before.tv_sec, before.tv_nsec), reading) << "try " << i;
    ASSERT_LE(reading, nanoseconds(after.tv_sec, after.tv_nsec)) << "try " << i;
  }
}

TEST(ForkGuardTest, NeedsNoCreatingAndKeepsOthersOutUntilAllowedAsOftenAsHeldOff) {
  EXPECT_TRUE(InChild([] {
    static platform::ForkGuard guard;  // zero-initialised and never created
    platform::HoldOffForks(guard);
    platform::HoldOffForks(guard);
    std::atomic<bool> started{false};
    std::atomic<bool> entered{false};
    std::thread other([&] {
      started = true;
      platform::HoldOffForks(guard);
      entered = true;
      platform::AllowForks(guard);
    });
    // The guard is the lock's word first thing in its storage: on Linux the other thread sleeps
    // on it; on the generic layer it gives up its time slice, and is given many of them.
    if (kGenericLayer) {
      while (!started) std::this_thread::yield();
      for (int i = 0; i < 10000 && !entered; ++i) std::this_thread::yield();
    } else {
      while (!entered && SleepersOn(&guard) < 1) std::this_thread::yield();
    }
    platform::AllowForks(guard);
    const bool keptOut = !entered;  // still held once: the other thread cannot have woken
    platform::AllowForks(guard);
    other.join();
    return keptOut && entered;
  }));
}

TEST(LockTest, ReleaseWakesTheWaiterStillAsleepBehindAWokenOne) {
  // Two waiters asleep in the kernel when the holder lets go: it wakes one, which must take the
  // lock as "taken, and someone may be waiting", so that its own release wakes the other. One
  // that took it as "taken, nobody waiting" would leave the second asleep for ever, and the
  // child hang.
  if (kGenericLayer) GTEST_SKIP() << "on the generic layer a waiter pauses, and nothing wakes it";
  EXPECT_TRUE(InChild([] {
    static platform::Lock lock;
    platform::Create(lock);
    platform::Acquire(lock);
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
      waiters.emplace_back([] {
        platform::Acquire(lock);
        platform::Release(lock);
      });
    }
    // The lock's word is the first thing in its storage.
    while (SleepersOn(&lock) < 2) std::this_thread::yield();
    platform::Release(lock);
    for (auto& waiter : waiters) waiter.join();
    return true;
  }));
}

TEST(EventTest, SettingWakesEveryWaiterAsleepInTheKernel) {
  // Each waiter marks the word before it sleeps, and Set wakes them only where it finds the
  // mark: one that missed it would leave them asleep for ever, and the child hang.
  if (kGenericLayer) GTEST_SKIP() << "the generic layer's waiters sleep on a condition variable";
  EXPECT_TRUE(InChild([] {
    static platform::Event event;
    if (!platform::Create(event)) return false;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) waiters.emplace_back([] { platform::Wait(event); });
    // The event's word is the first thing in its storage.
    while (SleepersOn(&event) < 3) std::this_thread::yield();
    platform::Set(event);
    for (auto& waiter : waiters) waiter.join();
    return true;
  }));
}

TEST(EventTest, SettingAnEventThatNobodySleepsOnMakesNoSystemCall) {
  // In a child whose seccomp filter ends the process at a wake of the event's word: Set, with
  // nobody waiting, and a Wait after it must not make one.
  if (kGenericLayer) GTEST_SKIP() << "the generic layer's Set broadcasts on a condition variable";
  static platform::Event event;
  ASSERT_TRUE(platform::Create(event));
  constexpr int kNoFilter = 77;
  const pid_t child = fork();
  if (child == 0) {
    alarm(10);
    const auto word = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&event));
    const seccomp_filter::Rule endAtWake{
        SYS_futex, SECCOMP_RET_KILL_PROCESS, {0, word}, {1, FUTEX_WAKE_PRIVATE}};
    if (seccomp_filter::Install(&endAtWake, 1) != 0) _exit(kNoFilter);
    platform::Set(event);
    platform::Wait(event);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoFilter) {
    GTEST_SKIP() << "no seccomp filter here";
  }
  ASSERT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << "Set made a wake";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}
#endif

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

  // What a thread can block here at all: qemu-user keeps the highest real-time signals for
  // itself, and a program it runs can neither block nor receive them.
  sigset_t all;
  sigfillset(&all);
  sigset_t before;
  sigset_t blockable;
  pthread_sigmask(SIG_SETMASK, &all, &before);
  pthread_sigmask(SIG_SETMASK, &before, &blockable);
  std::string unblockable;
  for (int signal = 1; signal <= SIGRTMAX; ++signal) {
    // SIGKILL and SIGSTOP cannot be blocked; the C library keeps the signals between the
    // standard ones and SIGRTMIN for itself.
    if (signal == SIGKILL || signal == SIGSTOP || (signal > SIGSYS && signal < SIGRTMIN)) {
      continue;
    }
    if (!sigismember(&blockable, signal)) {
      unblockable += " " + std::to_string(signal);
      continue;
    }
    EXPECT_TRUE(sigismember(&threadMask, signal)) << "signal " << signal << " is not blocked";
    EXPECT_EQ(sigismember(&callerAfter, signal), signal == SIGUSR2)
        << "the caller's mask changed at signal " << signal;
  }
  if (!unblockable.empty()) {
    std::cout << "not checked: signals" << unblockable << ", which no thread can block here\n";
  }
}

TEST(StartThreadTest, TheThreadIsDetached) {
  // Nothing joins it: a joinable thread would keep its stack once it ended.
  static int detachState = -1;
  static platform::Event stateRead;
  ASSERT_TRUE(platform::Create(stateRead));
  ASSERT_EQ(platform::StartThread([] {
              pthread_attr_t attributes;
              if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
                pthread_attr_getdetachstate(&attributes, &detachState);
                pthread_attr_destroy(&attributes);
              }
              platform::Set(stateRead);
            }),
            0);
  platform::Wait(stateRead);
  EXPECT_EQ(detachState, PTHREAD_CREATE_DETACHED);
}

// Points standard error at fd for the life of the object; the object takes fd over.
class StandardErrorTo {
 public:
  explicit StandardErrorTo(int fd) : saved_(dup(STDERR_FILENO)) {
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~StandardErrorTo() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  StandardErrorTo(const StandardErrorTo&) = delete;
  StandardErrorTo& operator=(const StandardErrorTo&) = delete;

 private:
  int saved_;
};

// The write end of a pipe whose reader has gone.
int BrokenPipe() {
  int ends[2];
  EXPECT_EQ(pipe(ends), 0);
  close(ends[0]);
  return ends[1];
}

// The process may write files of kSizeLimit bytes at most while the object lives.
constexpr rlim_t kSizeLimit = 4096;
class FileSizeLimit {
 public:
  FileSizeLimit() {
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limited = saved_;
    limited.rlim_cur = kSizeLimit;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  }
  ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved_); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_;
};

// A file, opened for writing at its end, that holds room bytes less than the size limit.
int FileUnderTheLimit(rlim_t room) {
  char path[] = "/tmp/platform_test.XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  unlink(path);
  // rlim_t is 64 bits wide where the file offsets are (32-bit ARM's Debian), size_t may not be.
  const std::string filling(static_cast<std::size_t>(kSizeLimit - room), 'x');
  EXPECT_EQ(write(fd, filling.data(), filling.size()), static_cast<ssize_t>(filling.size()));
  return fd;
}

std::string ContentsFrom(int fd, off_t offset) {
  std::string contents(64, '\0');
  const ssize_t read = pread(fd, contents.data(), contents.size(), offset);
  contents.resize(read < 0 ? 0 : static_cast<std::size_t>(read));
  return contents;
}

bool Pending(int signal) {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, signal);
}

sigset_t Only(int signal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  return set;
}

// A stream whose write fails and raises a signal: what the write's caller sees of it.
struct FailingStream {
  const char* name;
  int signal;
  rlim_t room;       // for a file: how far under the size limit it is
  const char* fits;  // what of "something" the stream takes before it fails
};
constexpr FailingStream kFailingStreams[] = {
    {"a pipe whose reader has gone", SIGPIPE, 0, ""},
    {"a file at the size limit", SIGXFSZ, 0, ""},
    // The first write is short, the next one fails.
    {"a file 4 bytes under the size limit", SIGXFSZ, 4, "some"},
};

// Writes "something" under a lock of its own to the stream, and checks what reached it.
void WriteTo(const FailingStream& stream) {
  static platform::Lock lock;
  platform::Create(lock);
  const FileSizeLimit limit;
  const int file = stream.signal == SIGXFSZ ? FileUnderTheLimit(stream.room) : -1;
  {
    const StandardErrorTo redirected(file >= 0 ? dup(file) : BrokenPipe());
    platform::Acquire(lock);
    platform::WriteToStandardError("something", 9, lock);
    platform::Release(lock);
  }
  if (file >= 0) {
    EXPECT_EQ(ContentsFrom(file, static_cast<off_t>(kSizeLimit - stream.room)), stream.fits);
    close(file);
  }
}

TEST(WriteToStandardErrorTest, AFailingStreamNeitherKillsNorLeavesASignalBehind) {
  for (const FailingStream& stream : kFailingStreams) {
    SCOPED_TRACE(stream.name);
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    struct sigaction previous {};
    sigaction(stream.signal, &defaultAction, &previous);
    WriteTo(stream);  // with the signal's default action, which ends the process
    EXPECT_FALSE(Pending(stream.signal));
    struct sigaction after {};
    sigaction(stream.signal, nullptr, &after);
    EXPECT_EQ(after.sa_handler, SIG_DFL) << "the host's disposition must stay as it was";
    sigaction(stream.signal, &previous, nullptr);
  }
}

TEST(WriteToStandardErrorTest, LeavesTheHostsOwnPendingSignalAlone) {
  for (const FailingStream& stream : kFailingStreams) {
    SCOPED_TRACE(stream.name);
    const sigset_t only = Only(stream.signal);
    sigset_t previousMask;
    pthread_sigmask(SIG_BLOCK, &only, &previousMask);
    pthread_kill(pthread_self(), stream.signal);
    WriteTo(stream);
    EXPECT_TRUE(Pending(stream.signal));
    int taken = 0;
    sigwait(&only, &taken);
    EXPECT_FALSE(Pending(stream.signal));

    // Blocked by the host and not pending: the write's own signal is taken back.
    WriteTo(stream);
    EXPECT_FALSE(Pending(stream.signal));
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  }
}

std::atomic<int> hostSignalsDelivered{0};
extern "C" void NoteHostSignal(int) { ++hostSignalsDelivered; }

// The write adds its own signals to the thread's mask for its length and then puts the mask
// back as it was: a signal that the host blocks stays blocked throughout, so that one pending
// before the write is not delivered during it, and neither of the write's own is left blocked
// after it. For a stream that takes everything and for each one that fails.
TEST(WriteToStandardErrorTest, KeepsTheHostsBlockedSignalBlockedAndPutsTheMaskBack) {
  struct sigaction noting {};
  noting.sa_handler = NoteHostSignal;
  struct sigaction previous {};
  sigaction(SIGUSR1, &noting, &previous);
  const sigset_t usr1 = Only(SIGUSR1);
  sigset_t saved;
  pthread_sigmask(SIG_BLOCK, &usr1, &saved);

  const auto check = [&usr1](const std::function<void()>& write) {
    hostSignalsDelivered = 0;
    pthread_kill(pthread_self(), SIGUSR1);
    sigset_t before;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    write();
    sigset_t after;
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    EXPECT_EQ(hostSignalsDelivered, 0) << "the host's blocked signal came during the write";
    for (int signal = 1; signal <= SIGRTMAX; ++signal) {
      EXPECT_EQ(sigismember(&after, signal), sigismember(&before, signal))
          << "the mask changed at signal " << signal;
    }
    if (Pending(SIGUSR1)) {
      int taken = 0;
      sigwait(&usr1, &taken);
    }
  };
  {
    SCOPED_TRACE("a stream that takes everything");
    check([] {
      static platform::Lock lock;
      platform::Create(lock);
      const StandardErrorTo redirected(open("/dev/null", O_WRONLY));
      platform::Acquire(lock);
      platform::WriteToStandardError("something", 9, lock);
      platform::Release(lock);
    });
  }
  for (const FailingStream& stream : kFailingStreams) {
    SCOPED_TRACE(stream.name);
    check([&stream] { WriteTo(stream); });
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  sigaction(SIGUSR1, &previous, nullptr);
}

// A pipe for standard error that nobody reads until the test says so.
class StalledPipe {
 public:
  StalledPipe() {
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    readEnd_ = ends[0];
    writeEnd_ = ends[1];
    capacity_ = fcntl(readEnd_, F_GETPIPE_SZ);
  }
  ~StalledPipe() {
    close(readEnd_);
    if (writeEnd_ >= 0) close(writeEnd_);
  }
  StalledPipe(const StalledPipe&) = delete;
  StalledPipe& operator=(const StalledPipe&) = delete;

  // The write end, to be taken over.
  int TakeWriteEnd() { return std::exchange(writeEnd_, -1); }

  // Fills the pipe to its capacity with 'f', through the write end while it is still here;
  // returns how many bytes that took.
  std::size_t Fill() {
    fcntl(writeEnd_, F_SETFL, O_NONBLOCK);
    const std::string block(4096, 'f');
    std::size_t filled = 0;
    for (ssize_t written; (written = write(writeEnd_, block.data(), block.size())) > 0;) {
      filled += static_cast<std::size_t>(written);
    }
    fcntl(writeEnd_, F_SETFL, 0);
    return filled;
  }

  bool Full() const {
    int queued = 0;
    ioctl(readEnd_, FIONREAD, &queued);
    return queued >= capacity_;
  }

  // Reads what is there now, without waiting.
  std::string Drain() {
    std::string drained;
    char buffer[65536];
    for (;;) {
      pollfd ready{readEnd_, POLLIN, 0};
      if (poll(&ready, 1, 0) != 1) return drained;
      const ssize_t read = ::read(readEnd_, buffer, sizeof buffer);
      if (read <= 0) return drained;
      drained.append(buffer, static_cast<std::size_t>(read));
    }
  }

 private:
  int readEnd_ = -1;
  int writeEnd_ = -1;
  int capacity_ = 0;
};

extern "C" void IgnoreSignal(int) {}

TEST(WriteToStandardErrorTest, AWriteCutShortByASignalGoesOnWithTheRest) {
  // A handler installed without SA_RESTART: a blocked write that the signal interrupts once
  // some bytes are out returns short.
  struct sigaction interrupting {};
  interrupting.sa_handler = IgnoreSignal;
  struct sigaction previous {};
  sigaction(SIGUSR1, &interrupting, &previous);

  std::string bytes(1 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
  StalledPipe pipe;
  static platform::Lock lock;
  platform::Create(lock);
  std::atomic<bool> returned{false};
  std::string received;
  {
    const StandardErrorTo redirected(pipe.TakeWriteEnd());
    std::thread writer([&] {
      platform::Acquire(lock);
      platform::WriteToStandardError(bytes.data(), bytes.size(), lock);
      platform::Release(lock);
      returned = true;
    });
    // Full: the write has put the pipe's capacity out and waits for room for the rest.
    while (!pipe.Full()) std::this_thread::yield();
    pthread_kill(writer.native_handle(), SIGUSR1);
    // Everything the write put out is in the pipe once it has returned.
    for (bool done = false; !done;) {
      done = returned;
      received += pipe.Drain();
      if (!done) std::this_thread::yield();
    }
    writer.join();
  }
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(received.size(), bytes.size());
  EXPECT_TRUE(received == bytes) << "the bytes arrived out of order or changed";
}

// What a thread cancelled in a stuck write saw of its own mask, in a cleanup handler of its
// own that runs after the write's.
sigset_t maskInCleanup;
void RecordMask(void*) { pthread_sigmask(SIG_SETMASK, nullptr, &maskInCleanup); }

TEST(WriteToStandardErrorTest, AThreadCancelledInAStuckWriteReleasesTheLockAndItsMask) {
  static platform::Lock lock;
  platform::Create(lock);
  StalledPipe pipe;
  const std::size_t filled = pipe.Fill();
  const StandardErrorTo redirected(pipe.TakeWriteEnd());
  static std::atomic<pid_t> writerId{0};
  pthread_t writer;
  ASSERT_EQ(pthread_create(
                &writer, nullptr,
                [](void*) -> void* {
                  // Nothing of the write's signals blocked: the write's own blocking shows.
                  sigset_t none;
                  sigemptyset(&none);
                  pthread_sigmask(SIG_SETMASK, &none, nullptr);
                  pthread_cleanup_push(RecordMask, nullptr);
                  writerId = static_cast<pid_t>(syscall(SYS_gettid));
                  platform::Acquire(lock);
                  platform::WriteToStandardError("something", 9, lock);  // stuck: full pipe
                  platform::Release(lock);
                  pthread_cleanup_pop(0);
                  return nullptr;
                },
                nullptr),
            0);
  while (writerId == 0 || !BlockedWritingToAPipe(writerId)) std::this_thread::yield();
  pthread_cancel(writer);
  void* result = nullptr;
  pthread_join(writer, &result);
  EXPECT_EQ(result, PTHREAD_CANCELED);
  EXPECT_FALSE(sigismember(&maskInCleanup, SIGPIPE)) << "the write's mask outlived it";
  EXPECT_FALSE(sigismember(&maskInCleanup, SIGXFSZ)) << "the write's mask outlived it";

  // The lock is free for a thread that lives: the main thread, in a child of its own, which
  // hangs there if the cancelled thread still holds it. (Another new thread could be given
  // the cancelled one's thread id, and so look like the holder.)
  EXPECT_TRUE(InChild([] {
    platform::Acquire(lock);
    platform::Release(lock);
    return true;
  })) << "the lock stayed held by the cancelled thread";
  EXPECT_EQ(pipe.Drain(), std::string(filled, 'f')) << "the cancelled write put bytes out";
}

// A host's standard error that cannot take the bytes now (a full pipe in non-blocking mode): the
// write gives up at once rather than spin with the print lock held until a reader drains it.
// In a child whose alarm ends it if the write never returns.
TEST(WriteToStandardErrorTest, AFullNonBlockingStreamGivesUpAndLeavesTheLockFree) {
  static platform::Lock lock;
  platform::Create(lock);
  static StalledPipe pipe;
  pipe.Fill();
  static const int writeEnd = pipe.TakeWriteEnd();
  fcntl(writeEnd, F_SETFL, O_NONBLOCK);
  const StandardErrorTo redirected(writeEnd);
  EXPECT_TRUE(InChild([] {
    alarm(60);
    platform::Acquire(lock);
    platform::WriteToStandardError("something", 9, lock);
    platform::Release(lock);
    return true;
  })) << "the write did not return";
}

// Pause sleeps in its later rounds with cancellation off, and leaves it as the caller had it: a
// cancel pending on the caller is still pending once it returns, enabled or disabled.
struct PauseResult {
  int stateBefore;
  bool returned = false;
  int stateAfter = -1;
};

void* PauseWithACancelPending(void* argument) {
  auto& result = *static_cast<PauseResult*>(argument);
  int ignored;
  pthread_setcancelstate(result.stateBefore, &ignored);
  pthread_cancel(pthread_self());
  platform::Pause(platform::kYieldingRounds);  // the first round that sleeps
  result.returned = true;
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &result.stateAfter);
  pthread_testcancel();  // the pending cancel ends the thread here
  return nullptr;
}

TEST(PauseTest, IsNoCancellationPointAndLeavesTheCallersCancelStateAsItWas) {
  for (const int state : {PTHREAD_CANCEL_ENABLE, PTHREAD_CANCEL_DISABLE}) {
    SCOPED_TRACE(state == PTHREAD_CANCEL_ENABLE ? "cancellation enabled" : "disabled");
    PauseResult result{state};
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, PauseWithACancelPending, &result), 0);
    void* ended = nullptr;
    pthread_join(thread, &ended);
    EXPECT_TRUE(result.returned) << "cancelled inside Pause";
    EXPECT_EQ(result.stateAfter, state);
    EXPECT_EQ(ended, PTHREAD_CANCELED) << "the pending cancel was lost";
  }
}

#ifdef __GLIBC__
// The C library's version as the test chooses it, else the real one (the test links with
// gnu_get_libc_version wrapped).
const char* libcVersion = nullptr;
extern "C" const char* __real_gnu_get_libc_version();
extern "C" const char* __wrap_gnu_get_libc_version() {
  return libcVersion != nullptr ? libcVersion : __real_gnu_get_libc_version();
}

// glibc lets go of its lock on the fork handlers around each from 2.36 on, as the process runs
// it, whatever the headers it was built with said.
TEST(ForkHandlersMayRegisterTest, FromGlibc236On) {
  const std::pair<const char*, bool> versions[] = {
      {"2.28", false}, {"2.31", false}, {"2.35", false}, {"2.36", true}, {"2.39", true},
      {"2.41", true},  {"2.100", true}, {"3.0", true},   {"1.99", false}};
  for (const auto& [version, may] : versions) {
    libcVersion = version;
    EXPECT_EQ(platform::ForkHandlersMayRegister(), may) << "glibc " << version;
  }
  libcVersion = nullptr;
}
#endif
#endif

}  // namespace
