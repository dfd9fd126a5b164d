// SPDX-License-Identifier: MIT
#include "fake_platform.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <utility>

#include "platform/storage.h"

#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <errno.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include "fork_without_handlers.h"
#endif

namespace fake_platform {
namespace {

// Never destroyed: the initialisation thread may still be held in it while the process exits.
struct State {
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool clockReleased = false;
  bool holdCreation = false;
  bool holdWrites = false;
  bool holdSets = false;
  bool holdAfterRelease = false;  // armed until the thread's first release of a Lock
  bool threadReleased = false;
  bool holdForkRegistration = false;
  bool holdProcessId = false;
  bool forkHandlersMayRegister = true;
  platform::WallTime clockReading = kClockReading;
  int writesInProgress = 0;
  int eventsCreated = 0;  // Create(Event&) calls, failed ones included
  void* forgotten = nullptr;
  std::size_t forgottenSize = 0;
  // Read outside the mutex, so that asking orders nothing.
  std::atomic<bool> newThreadsNeedTheLoaderLock{false};
  bool exiting = false;
  std::set<std::thread::id> creators;
  std::string standardError;
  Counts counts{};
};

void RegisterForkHandlers();

State& state() {
  static State& instance = []() -> State& {
    State& created = *new State;
    RegisterForkHandlers();
    return created;
  }();
  return instance;
}

const char* Failure() {
  static const char* failure = [] {
    const char* value = std::getenv("FAKE_PLATFORM_FAIL");
    return value == nullptr ? "" : value;
  }();
  return failure;
}

bool Fails(const char* call) { return std::strcmp(Failure(), call) == 0; }

// Whether the numbered call fails: "call" fails every one, "call:N" the Nth alone.
bool Fails(const char* call, int number) {
  const std::size_t length = std::strlen(call);
  if (std::strncmp(Failure(), call, length) != 0) return false;
  const char* const rest = Failure() + length;
  return rest[0] == '\0' || (rest[0] == ':' && std::atoi(rest + 1) == number);
}

// The check that BeforeTheNextLockIsTaken armed, the thread's own until it runs it. A plain
// pointer, since every thread-local here must be trivially destructible: mingw-w64's GCC
// emulates thread_local, and as a thread ends its emulated storage is freed before the
// destructors that __cxa_thread_atexit registered run, so a std::function here would be
// destroyed in freed memory, which another thread may have been given by then.
thread_local std::function<void()>* beforeNextLock = nullptr;
thread_local bool onTheInitialisationThread = false;
thread_local bool releasedALock = false;
thread_local bool holdMyNextProcessId = false;

template <typename Condition>
void Await(std::unique_lock<std::mutex>& lock, Condition condition) {
#ifdef _WIN32
  state().changed.wait(lock, condition);
#else
  // pthread's own wait on the same condition variable and mutex: a held write waits here, as a
  // cancellation point, and libstdc++ before 11 declares condition_variable::wait noexcept, so
  // that a thread cancelled in it would end the process instead of unwinding.
  while (!condition()) {
    pthread_cond_wait(state().changed.native_handle(), lock.mutex()->native_handle());
  }
#endif
}

void Change(const std::function<void(State&)>& change) {
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    change(s);
  }
  s.changed.notify_all();
}

}  // namespace

void StartInitialisation() {
  Change([](State& s) { s.started = true; });
}

void ReleaseClock() {
  Change([](State& s) { s.clockReleased = true; });
}

void ReleaseInitialisation() {
  StartInitialisation();
  ReleaseClock();
}

void SetClockReading(platform::WallTime reading) {
  Change([reading](State& s) { s.clockReading = reading; });
}

void HoldWrites() {
  Change([](State& s) { s.holdWrites = true; });
}

void ReleaseWrites() {
  Change([](State& s) { s.holdWrites = false; });
}

void HoldSets() {
  Change([](State& s) { s.holdSets = true; });
}

void ReleaseSets() {
  Change([](State& s) { s.holdSets = false; });
}

void HoldTheThreadAfterItsFirstRelease() {
  Change([](State& s) { s.holdAfterRelease = true; });
}

void ReleaseTheThread() {
  Change([](State& s) { s.threadReleased = true; });
}

void HoldForkRegistration() {
  Change([](State& s) { s.holdForkRegistration = true; });
}

void ReleaseForkRegistration() {
  Change([](State& s) { s.holdForkRegistration = false; });
}

void HoldMyNextProcessId() {
  Change([](State& s) { s.holdProcessId = true; });
  holdMyNextProcessId = true;
}

void ReleaseProcessId() {
  Change([](State& s) { s.holdProcessId = false; });
}

void RegisterFromTheStartUpRoutineOnly() {
  Change([](State& s) { s.forkHandlersMayRegister = false; });
}

void NeedTheLoaderLockForNewThreads() {
  Change([](State& s) { s.newThreadsNeedTheLoaderLock.store(true, std::memory_order_relaxed); });
}

void EndProcess() {
  Change([](State& s) { s.exiting = true; });
}

void HoldCreationUntilContended() {
  Change([](State& s) { s.holdCreation = true; });
}

Counts Snapshot() {
  std::lock_guard lock(state().mutex);
  return state().counts;
}

void WaitUntil(const std::function<bool(const Counts&)>& condition) {
  std::unique_lock lock(state().mutex);
  Await(lock, [&] { return condition(state().counts); });
}

bool WaitUntil(const std::function<bool(const Counts&)>& condition, std::chrono::seconds timeOut) {
  std::unique_lock lock(state().mutex);
#ifdef _WIN32
  // The early callers' tests wait here from a start-up routine that runs before every other,
  // winpthreads' own among them, which from mingw-w64 12 on is what sets up its clock: a timed
  // wait on the condition variable would call through a null pointer there. The time-out is
  // counted in the system's ticks instead, looking again every millisecond.
  const ULONGLONG deadline = GetTickCount64() + 1000 * static_cast<ULONGLONG>(timeOut.count());
  while (!condition(state().counts)) {
    if (GetTickCount64() >= deadline) return false;
    lock.unlock();
    Sleep(1);
    lock.lock();
  }
  return true;
#else
  return state().changed.wait_for(lock, timeOut, [&] { return condition(state().counts); });
#endif
}

void BeforeTheNextLockIsTaken(std::function<void()> check) {
  delete std::exchange(beforeNextLock, new std::function<void()>(std::move(check)));
}

std::string StandardError() {
  std::lock_guard lock(state().mutex);
  return state().standardError;
}

#ifndef _WIN32
namespace {

void PrepareFork() { state().mutex.lock(); }

void AfterForkInParent() {
  ++state().counts.forks;
  state().mutex.unlock();
  state().changed.notify_all();
}

// The child's only thread is the one that forked, which holds the mutex; nobody waits on the
// condition variable. Both are made afresh rather than trusted.
void AfterForkInChild() {
  State& s = state();
  new (&s.mutex) std::mutex;
  new (&s.changed) std::condition_variable;
  s.writesInProgress = 0;
  s.creators.clear();
  s.standardError.clear();
  s.eventsCreated = 0;
  const int forkHandlerSets = s.counts.forkHandlerSets;  // inherited with the process
  s.counts = Counts{};
  s.counts.forkHandlerSets = forkHandlerSets;
}

}  // namespace

void KeepForgottenMemoryInChildren() {
  std::lock_guard lock(state().mutex);
  madvise(state().forgotten, state().forgottenSize, MADV_KEEPONFORK);
}

pid_t ForkWithoutTheComponentsHandlers() {
  PrepareFork();
  const pid_t child = ForkWithoutHandlers();
  if (child == 0) {
    AfterForkInChild();
  } else {
    AfterForkInParent();
  }
  return child;
}
#endif

namespace {

// Registered with the fake's state, so before the component's: fork locks the fake's mutex
// last and frees it first, and the component's handlers can use the fake.
void RegisterForkHandlers() {
#ifndef _WIN32
  pthread_atfork(PrepareFork, AfterForkInParent, AfterForkInChild);
#endif
}

}  // namespace
}  // namespace fake_platform

namespace export_component::platform {

using fake_platform::state;

namespace {

struct FakeEvent {
  bool set = false;  // guarded by the state's mutex
  // Read by Wait outside the state's mutex, as a real event's wait reads the event's storage:
  // so a wait that the component has not ordered after the event's creation shows to
  // ThreadSanitizer, rather than being ordered by the fake's own mutex.
  alignas(8) bool created = true;
};

bool& IsSet(Event& event) { return Held<FakeEvent>(event).set; }

// Recursive, and free when its storage is zeroed, as a fork guard must be: glibc's mutex and
// std::thread::id are both all zero when fresh.
struct FakeLock {
  std::mutex mutex;
  std::atomic<std::thread::id> owner;
  int depth;
};

}  // namespace

void Create(Lock& lock) {
  fake_platform::Change([](fake_platform::State& s) { ++s.counts.locksCreated; });
  Emplace<FakeLock>(lock);
}

namespace {

void Acquire(FakeLock& l) {
  const std::thread::id self = std::this_thread::get_id();
  if (l.owner.load(std::memory_order_relaxed) == self) {
    ++l.depth;
    return;
  }
  if (!l.mutex.try_lock()) {
    fake_platform::Change([](fake_platform::State& s) { ++s.counts.lockWaits; });
    l.mutex.lock();
  }
  l.owner.store(self, std::memory_order_relaxed);
  l.depth = 1;
}

void Release(FakeLock& l) {
  // As the real lock: one that a fork's child forgot under its holder has nothing to release.
  if (l.depth == 0 || --l.depth != 0) return;
  l.owner.store(std::thread::id{}, std::memory_order_relaxed);
  l.mutex.unlock();
}

}  // namespace

void Acquire(Lock& lock) {
  if (fake_platform::beforeNextLock != nullptr) {
    const std::unique_ptr<std::function<void()>> check(
        std::exchange(fake_platform::beforeNextLock, nullptr));
    (*check)();
  }
  Acquire(Held<FakeLock>(lock));
}
void Release(Lock& lock) {
  Release(Held<FakeLock>(lock));
  if (!fake_platform::onTheInitialisationThread || std::exchange(fake_platform::releasedALock, true)) {
    return;
  }
  auto& s = state();
  std::unique_lock held(s.mutex);
  if (!s.holdAfterRelease) return;
  s.holdAfterRelease = false;
  s.counts.threadHeldAfterRelease = true;
  s.changed.notify_all();
  fake_platform::Await(held, [&] { return s.threadReleased; });
  s.counts.threadHeldAfterRelease = false;
  s.changed.notify_all();
}

// Never created: zeroed storage is a free FakeLock.
void HoldOffForks(ForkGuard& guard) { Acquire(Held<FakeLock>(guard)); }
void AllowForks(ForkGuard& guard) { Release(Held<FakeLock>(guard)); }
bool CallerHoldsForksOff(ForkGuard& guard) {
  return Held<FakeLock>(guard).owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

bool Create(Event& event) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  if (fake_platform::Fails("create-event", ++s.eventsCreated)) return false;
  s.creators.insert(std::this_thread::get_id());
  s.counts.creatingThreads = static_cast<int>(s.creators.size());
  s.changed.notify_all();
  if (s.holdCreation) {
    s.holdCreation = false;
    const int yieldsBefore = s.counts.yields;
    fake_platform::Await(
        lock, [&] { return s.counts.yields > yieldsBefore || s.counts.creatingThreads > 1; });
  }
  Emplace<FakeEvent>(event);
  return true;
}

bool Set(Event& event) {
  if (fake_platform::Fails("set-event")) return false;
  // Widen the window in which a flag set just before is visible and the event is not yet set,
  // so that a caller ordered only by that flag shows itself to ThreadSanitizer.
  for (int i = 0; i < 100; ++i) std::this_thread::yield();
  auto& s = state();
  {
    std::unique_lock lock(s.mutex);
    if (s.holdSets) {
      ++s.counts.setsHeld;
      s.changed.notify_all();
      fake_platform::Await(lock, [&] { return !s.holdSets; });
      --s.counts.setsHeld;
    }
    IsSet(event) = true;
  }
  s.changed.notify_all();
  return true;
}

void Wait(Event& event) {
  [[maybe_unused]] volatile bool created = Held<FakeEvent>(event).created;
  auto& s = state();
  std::unique_lock lock(s.mutex);
  ++s.counts.waitCalls;
  ++s.counts.waiting;
  s.changed.notify_all();
  fake_platform::Await(lock, [&event] { return IsSet(event); });
  --s.counts.waiting;
  s.changed.notify_all();
}

int StartThread(void (*entry)()) {
  if (std::strncmp(fake_platform::Failure(), "start-thread:", 13) == 0) {
    return std::atoi(fake_platform::Failure() + 13);
  }
  fake_platform::Change([](fake_platform::State& s) { ++s.counts.threadsStarted; });
  std::thread([entry] {
    {
      std::unique_lock lock(state().mutex);
      fake_platform::Await(lock, [] { return state().started; });
    }
    fake_platform::onTheInitialisationThread = true;
    entry();
    fake_platform::Change([](fake_platform::State& s) { ++s.counts.threadsEnded; });
#ifdef _WIN32
    // Under Wine a thread still on its way out when the process is terminated takes the process
    // down: the signal by which Wine ends it finds the thread's own data already gone, and
    // faults. Nobody joins this thread, and a test program terminates itself the moment its
    // test has run, which is often the moment this thread ends; so once its entry has returned
    // it sleeps until the process ends, as a held thread does, and ExitProcess or
    // TerminateProcess ends it asleep.
    std::unique_lock lock(state().mutex);
    fake_platform::Await(lock, [] { return false; });
#endif
  }).detach();
  return 0;
}

void OnFork([[maybe_unused]] void (*prepare)(), [[maybe_unused]] void (*parent)(),
            [[maybe_unused]] void (*child)()) {
  {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    ++s.counts.forkRegistrationsHeld;
    s.changed.notify_all();
    fake_platform::Await(lock, [&] { return !s.holdForkRegistration; });
    --s.counts.forkRegistrationsHeld;
  }
#ifndef _WIN32
  pthread_atfork(prepare, parent, child);
  fake_platform::Change([](fake_platform::State& s) { ++s.counts.forkHandlerSets; });
#endif
}

bool ForkHandlersMayRegister() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.forkHandlersMayRegister;
}

std::uint64_t ProcessId() {
  fake_platform::Change([](fake_platform::State& s) { ++s.counts.processIdCalls; });
  if (std::exchange(fake_platform::holdMyNextProcessId, false)) {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    ++s.counts.processIdsHeld;
    s.changed.notify_all();
    fake_platform::Await(lock, [&] { return !s.holdProcessId; });
    --s.counts.processIdsHeld;
    s.changed.notify_all();
  }
#ifdef _WIN32
  return static_cast<std::uint64_t>(_getpid());
#else
  return static_cast<std::uint64_t>(getpid());
#endif
}

void ForgetInChildren([[maybe_unused]] void* memory, [[maybe_unused]] std::size_t size) {
  // What memory does across fork is the kernel's: the fake asks it as the real layer does.
#ifndef _WIN32
  fake_platform::Change([=](fake_platform::State& s) {
    s.forgotten = memory;
    s.forgottenSize = size;
  });
  madvise(memory, size, MADV_WIPEONFORK);
#endif
}

void KeepLoaded() {
  fake_platform::Change([](fake_platform::State& s) { ++s.counts.keptLoaded; });
}

bool ProcessIsExiting() {
  std::lock_guard lock(state().mutex);
  return state().exiting;
}

bool NewThreadsNeedTheLoaderLock() {
  return state().newThreadsNeedTheLoaderLock.load(std::memory_order_relaxed);
}

void Pause(unsigned) {
  fake_platform::Change([](fake_platform::State& s) { ++s.counts.yields; });
  std::this_thread::yield();
}

void WriteToStandardError(const char* bytes, std::size_t size, Lock& held) {
  // A held write waits on a condition variable, a cancellation point as write(2) is. A thread
  // cancelled there goes as it does from the real write: with the caller's lock released, and
  // with nothing of its write counted or recorded. Declared first, so that it runs once the
  // wait has given the state's mutex back.
  struct UndoIfCancelled {
    Lock& held;
    bool waiting = true;
    ~UndoIfCancelled() {
      if (!waiting) return;
      fake_platform::Change([](fake_platform::State& s) {
        --s.counts.writesHeld;
        --s.writesInProgress;
      });
      Release(held);
    }
  } undo{held};
  {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    if (++s.writesInProgress > 1) s.counts.writesOverlapped = true;
    ++s.counts.writesHeld;
    s.changed.notify_all();
    fake_platform::Await(lock, [&] { return !s.holdWrites; });
    --s.counts.writesHeld;
    undo.waiting = false;
  }
  // Give a concurrent writer the chance to show itself.
  std::this_thread::yield();
  fake_platform::Change([&](fake_platform::State& s) {
    s.standardError.append(bytes, size);
    --s.writesInProgress;
    ++s.counts.writes;
  });
}

// The line as the real layers write it: past the C library's buffer, in a write of its own.
void AbortProcess(const char* line) {
  if (line != nullptr) {
#ifdef _WIN32
    _write(2, line, static_cast<unsigned>(std::strlen(line)));
#else
    for (std::size_t done = 0, size = std::strlen(line); done < size;) {
      const ssize_t written = write(2, line + done, size - done);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) break;
      done += static_cast<std::size_t>(written);
    }
#endif
  }
  std::abort();
}

WallTime ReadWallClock() {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.counts.clockRead = true;
  s.changed.notify_all();
  fake_platform::Await(lock, [&] { return s.clockReleased; });
  return s.clockReading;
}

}  // namespace export_component::platform
