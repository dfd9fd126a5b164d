// Init, the component's start-up routine and the two-stage readiness handshake.
//
// Stage one, run-time readiness: a done flag, the lock that guards it and a manual-reset
// event that wakes every waiter. Stage two, the initialisation gate: open once the
// component's initialisers have run, with a manual-reset event of its own. The events and the
// lock, the readiness objects, are made once, by whichever of the first Init call and the
// initialisation thread needs them first. Each stage also has an acquire flag in front, so
// a call made once the component is ready neither locks nor waits.
//
// All of this state is constant-initialised and has no destructor: the start-up routine may
// run before any other static constructor, and threads may still use it during exit.
#include "export/export.h"

#include <atomic>
#include <cstdio>

#include "platform/platform.h"
#include "runtime.h"

namespace export_component {
namespace {

enum ObjectsState : int { kAbsent, kCreating, kCreated };

std::atomic<int> objectsState{kAbsent};
// Created once, by the thread that moved objectsState to kCreating, before it becomes
// kCreated (release).
platform::Event runtimeReadyEvent;
platform::Event gateEvent;
platform::Lock doneLock;

// Read and written under doneLock; being atomic, it can also be read without the lock on
// the fast path.
std::atomic<bool> runtimeDone{false};
std::atomic<bool> gateOpen{false};

[[noreturn]] void Fatal(const char* line) {
  std::fputs(line, stderr);
  platform::AbortProcess();
}

void EnsureReadinessObjects() {
  int state = objectsState.load(std::memory_order_acquire);
  if (state == kCreated) return;
  if (state == kAbsent &&
      objectsState.compare_exchange_strong(state, kCreating, std::memory_order_acquire)) {
    if (!platform::Create(runtimeReadyEvent) || !platform::Create(gateEvent)) {
      Fatal("runtime: failed to create runtime initialization wait event.\n");
    }
    platform::Create(doneLock);
    objectsState.store(kCreated, std::memory_order_release);
    return;
  }
  // Another thread is creating them; it does nothing that can block, so this wait is short.
  while (objectsState.load(std::memory_order_acquire) != kCreated) platform::YieldTimeSlice();
}

void Signal(platform::Event& event) {
  if (!platform::Set(event)) {
    Fatal("runtime: failed to signal runtime initialization complete.\n");
  }
}

void MarkRuntimeReady() {
  EnsureReadinessObjects();
  platform::Acquire(doneLock);
  runtimeDone.store(true, std::memory_order_release);
  platform::Release(doneLock);
  Signal(runtimeReadyEvent);
}

bool RuntimeDoneUnderLock() {
  platform::Acquire(doneLock);
  const bool done = runtimeDone.load(std::memory_order_acquire);
  platform::Release(doneLock);
  return done;
}

void WaitForRuntimeReady() {
  if (runtimeDone.load(std::memory_order_acquire)) return;
  EnsureReadinessObjects();
  // The lock is held for the one read, never while waiting.
  while (!RuntimeDoneUnderLock()) platform::Wait(runtimeReadyEvent);
}

void OpenGate() {
  gateOpen.store(true, std::memory_order_release);
  Signal(gateEvent);
}

// Only called after run-time readiness, which orders gateEvent's creation before it.
void WaitForGate() {
  while (!gateOpen.load(std::memory_order_acquire)) platform::Wait(gateEvent);
}

void InitializeComponent() {
  runtime::Start();
  MarkRuntimeReady();
  runtime::RunInitializers();
  OpenGate();
  // Nothing needs this thread any longer, so it ends and a ready process runs only the
  // threads its host made.
}

// The component's start-up routine, run among the process's start-up routines before main.
// It lives in the same file as Init so that linking Init from the library always brings it.
struct StartUp {
  StartUp() {
    if (const int error = platform::StartThread(InitializeComponent); error != 0) {
      char line[64];
      std::snprintf(line, sizeof line, "runtime: failed to create new OS thread (%d)\n", error);
      Fatal(line);
    }
  }
};
const StartUp startUp;

}  // namespace
}  // namespace export_component

extern "C" void Init(void) {
  using namespace export_component;
  WaitForRuntimeReady();
  // No call into the host is ever made from inside the component, so no Init call can be
  // nested in one, and every call waits for the gate.
  WaitForGate();
  runtime::Print("something", 9);
}
