// Init, the component's start-up routine and its life cycle.
//
// The life cycle is one word, stage, that only moves forward:
//
//   kNotStarted --start--> kStarting --run time ready--> kRuntimeReady --gate open--> kReady
//
// Starting creates the initialisation thread. The start-up routine does it before main; if a
// host calls Init before that routine has run (from a start-up routine of its own, which may
// come first), that call does it, and the start-up routine later finds the component started.
// The initialisation thread takes the other two steps. An Init call before kReady waits: in
// the first stage on the run-time event, in the second at the gate.
//
// Run-time readiness is a done flag, the lock that guards it and a manual-reset event; the
// gate has an event of its own. The events and the lock, the readiness objects, are made
// once, by whichever of the first waiting Init call and the initialisation thread needs them
// first. stage is read with acquire in front of all this, so a call made once the component
// is ready does one load before it writes.
//
// fork (POSIX) leaves the child only the thread that called it. A child forked before kReady
// has no initialisation thread, so it starts over from kNotStarted, readiness objects and
// all, and its first Init starts it again. A child forked at kReady stays ready. Either way
// every lock is made afresh in the child, since a thread the child does not have may have
// held it. fork waits for the initialisation thread's last step, running the initialisers and
// opening the gate, which does nothing that can block: so init runs exactly once in every
// process's history, in the parent or in the child, never in both or half.
//
// All of this state is constant-initialised and has no destructor: a host's start-up routine
// may call Init before any other, and threads may still use it during exit.
#include "export/export.h"

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "platform/platform.h"
#include "runtime.h"

namespace export_component {
namespace {

enum Stage : int { kNotStarted, kStarting, kRuntimeReady, kReady };
std::atomic<int> stage{kNotStarted};

// A set-up that runs once however many threads need it at the same moment. Its state is
// kAbsent, kCreated, or while it runs the id of the process whose thread runs it. A thread that
// finds its own process named yields until the set-up has finished; create does nothing that
// can block, so that wait is short. One that finds another process named is in the child of a
// fork made while a thread of the parent was in the middle of it: that thread is not in the
// child, so the set-up starts again there.
constexpr std::uint32_t kAbsent = 0;
constexpr std::uint32_t kCreated = ~std::uint32_t{0};

void Once(std::atomic<std::uint32_t>& state, void (*create)()) {
  if (state.load(std::memory_order_acquire) == kCreated) return;
  const std::uint32_t self = platform::CurrentProcessId();
  for (;;) {
    std::uint32_t seen = state.load(std::memory_order_acquire);
    if (seen == kCreated) return;
    if (seen == self) {
      platform::YieldTimeSlice();
    } else if (state.compare_exchange_strong(seen, self, std::memory_order_acquire)) {
      create();
      state.store(kCreated, std::memory_order_release);
      return;
    }
  }
}

[[noreturn]] void Fatal(const char* line) {
  std::fputs(line, stderr);
  platform::AbortProcess();
}

// The readiness objects, created by the thread that claimed objectsState.
std::atomic<std::uint32_t> objectsState{kAbsent};
platform::Event runtimeReadyEvent;
platform::Event gateEvent;
platform::Lock doneLock;
bool runtimeDone = false;  // read and written under doneLock only

void CreateReadinessObjects() {
  if (!platform::Create(runtimeReadyEvent) || !platform::Create(gateEvent)) {
    Fatal("runtime: failed to create runtime initialization wait event.\n");
  }
  platform::Create(doneLock);
}

void EnsureReadinessObjects() { Once(objectsState, CreateReadinessObjects); }

// Held by the initialisation thread over its last step, and by fork over the fork.
platform::Lock lastStepLock;
// The fork handlers are registered before the component first starts, so that a child
// forked at any moment after has them; a forked child keeps them. The C library keeps fork and
// registration apart, so a child forked while a thread of the parent was registering them has
// either all of them, which say so first thing in the child, or none, and then registers them
// itself.
std::atomic<std::uint32_t> forkHandlersState{kAbsent};

void Signal(platform::Event& event) {
  if (!platform::Set(event)) {
    Fatal("runtime: failed to signal runtime initialization complete.\n");
  }
}

void MarkRuntimeReady() {
  EnsureReadinessObjects();
  platform::Acquire(doneLock);
  runtimeDone = true;
  platform::Release(doneLock);
  stage.store(kRuntimeReady, std::memory_order_release);
  Signal(runtimeReadyEvent);
}

bool RuntimeDoneUnderLock() {
  platform::Acquire(doneLock);
  const bool done = runtimeDone;
  platform::Release(doneLock);
  return done;
}

void WaitForRuntimeReady() {
  if (stage.load(std::memory_order_acquire) >= kRuntimeReady) return;
  EnsureReadinessObjects();
  // The lock is held for the one read, never while waiting.
  while (!RuntimeDoneUnderLock()) platform::Wait(runtimeReadyEvent);
}

void OpenGate() {
  stage.store(kReady, std::memory_order_release);
  Signal(gateEvent);
}

// Only called after run-time readiness, which orders gateEvent's creation before it.
void WaitForGate() {
  while (stage.load(std::memory_order_acquire) != kReady) platform::Wait(gateEvent);
}

void InitializeComponent() {
  runtime::Start();
  MarkRuntimeReady();
  platform::Acquire(lastStepLock);
  runtime::RunInitializers();
  OpenGate();
  platform::Release(lastStepLock);
  // Nothing needs this thread any longer, so it ends and a ready process runs only the
  // threads its host made.
}

void PrepareFork() { platform::Acquire(lastStepLock); }
void AfterForkInParent() { platform::Release(lastStepLock); }

void AfterForkInChild() {
  // Running, so registered, even if the thread that registered them had yet to say so.
  forkHandlersState.store(kCreated, std::memory_order_relaxed);
  platform::Create(lastStepLock);
  runtime::Start();
  if (stage.load(std::memory_order_relaxed) == kReady) {
    platform::Create(doneLock);
    return;
  }
  // The initialisation thread, if there was one, and every waiter are gone, and init has not
  // run: back to the start, as in a process that has just begun.
  runtimeDone = false;
  objectsState.store(kAbsent, std::memory_order_relaxed);
  stage.store(kNotStarted, std::memory_order_relaxed);
}

// Creates the lock that the prepare handler takes, first; the initialisation thread takes it
// too, on every platform.
void RegisterForkHandlers() {
  platform::Create(lastStepLock);
  platform::OnFork(PrepareFork, AfterForkInParent, AfterForkInChild);
}

// The first step of the life cycle, taken once: creates the initialisation thread.
void Start() {
  if (stage.load(std::memory_order_acquire) != kNotStarted) return;
  Once(forkHandlersState, RegisterForkHandlers);
  int expected = kNotStarted;
  if (!stage.compare_exchange_strong(expected, kStarting, std::memory_order_acq_rel)) return;
  if (const int error = platform::StartThread(InitializeComponent); error != 0) {
    char line[64];
    std::snprintf(line, sizeof line, "runtime: failed to create new OS thread (%d)\n", error);
    Fatal(line);
  }
}

void WaitUntilReady() {
  Start();
  WaitForRuntimeReady();
  // No call into the host is ever made from inside the component, so no Init call can be
  // nested in one, and every call waits for the gate.
  WaitForGate();
}

// The component's start-up routine, run among the process's start-up routines before main.
// It lives in the same file as Init so that linking Init from the library always brings it.
struct StartUp {
  StartUp() { Start(); }
};
const StartUp startUp;

}  // namespace
}  // namespace export_component

extern "C" void Init(void) {
  using namespace export_component;
  if (stage.load(std::memory_order_acquire) != kReady) WaitUntilReady();
  runtime::Print("something", 9);
}
