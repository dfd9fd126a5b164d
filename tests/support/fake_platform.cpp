#include "fake_platform.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "platform/storage.h"

#ifdef _WIN32
#include <process.h>
#else
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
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
  bool holdForkRegistration = false;
  platform::WallTime clockReading = kClockReading;
  int writesInProgress = 0;
  std::thread::id loaderLockHolder;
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

template <typename Condition>
void Await(std::unique_lock<std::mutex>& lock, Condition condition) {
  state().changed.wait(lock, condition);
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

void HoldForkRegistration() {
  Change([](State& s) { s.holdForkRegistration = true; });
}

void ReleaseForkRegistration() {
  Change([](State& s) { s.holdForkRegistration = false; });
}

void HoldLoaderLock() {
  Change([](State& s) { s.loaderLockHolder = std::this_thread::get_id(); });
}

void ReleaseLoaderLock() {
  Change([](State& s) { s.loaderLockHolder = std::thread::id{}; });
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
  s.counts = Counts{};
}

}  // namespace

pid_t ForkWithoutTheComponentsHandlers() {
  PrepareFork();
  const pid_t child = _Fork();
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

// Guarded by the state's mutex.
struct FakeEvent {
  bool set = false;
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
  if (--l.depth != 0) return;
  l.owner.store(std::thread::id{}, std::memory_order_relaxed);
  l.mutex.unlock();
}

}  // namespace

void Acquire(Lock& lock) { Acquire(Held<FakeLock>(lock)); }
void Release(Lock& lock) { Release(Held<FakeLock>(lock)); }

// Never created: zeroed storage is a free FakeLock.
void HoldOffForks(ForkGuard& guard) { Acquire(Held<FakeLock>(guard)); }
void AllowForks(ForkGuard& guard) { Release(Held<FakeLock>(guard)); }
bool CallerHoldsForksOff(ForkGuard& guard) {
  return Held<FakeLock>(guard).owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

bool Create(Event& event) {
  if (fake_platform::Fails("create-event")) return false;
  auto& s = state();
  std::unique_lock lock(s.mutex);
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
  fake_platform::Change([&event](fake_platform::State&) { IsSet(event) = true; });
  return true;
}

void Wait(Event& event) {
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
    entry();
    fake_platform::Change([](fake_platform::State& s) { ++s.counts.threadsEnded; });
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
#endif
}

void ForgetInChildren([[maybe_unused]] void* memory, [[maybe_unused]] std::size_t size) {
  // What memory does across fork is the kernel's: the fake asks it as the real layer does.
#ifndef _WIN32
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

bool HoldsLoaderLock() {
  std::lock_guard lock(state().mutex);
  return state().loaderLockHolder == std::this_thread::get_id();
}

void YieldTimeSlice() {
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
  });
}

void AbortProcess() { std::abort(); }

WallTime ReadWallClock() {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.counts.clockRead = true;
  s.changed.notify_all();
  fake_platform::Await(lock, [&] { return s.clockReleased; });
  return s.clockReading;
}

}  // namespace export_component::platform
