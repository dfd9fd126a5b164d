// SPDX-License-Identifier: MIT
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
// fork (POSIX) leaves the child only the thread that called it, and a copy of memory that other
// threads may have been in the middle of changing. So everything that belongs to one process, stage
// and the print lock among it, lives in pages that the kernel hands every child zeroed
// (MADV_WIPEONFORK): a child starts over from kNotStarted whatever moment it was forked at, whether
// or not any fork handler ran for that fork, and whatever process id it has. Its first Init starts
// it again. What the child keeps is the process's history: whether init has run, and the once-only
// set-up of the process (the object pinned, the fork handlers registered). A child of a process
// whose init had run starts again without a thread and without running init; one whose init had not
// finished runs it in a thread of its own. The fork handlers make fork wait for init and the
// opening of the gate, which cannot block, so that no fork splits them and init runs once in each
// process's history; only a fork that the handlers miss, because it began before they were
// registered, can find init half done, and then the child runs it again from the start, since
// nothing of the half run is left in it. A host's own prepare handler that runs after the
// component's, and so inside that wait, and calls Init takes the last step itself in place of the
// thread that waits for it. The readiness objects live in the page too, so that a thread that a
// signal handler's fork took into the child in the middle of a wait finds them gone there and
// starts over as a new process's caller.
//
// Windows has no fork. There a DLL's start-up code runs under the loader lock, which every new
// thread needs before it runs, so an Init made there cannot wait for the initialisation
// thread: it initialises the component itself, and the thread, once it runs, finds it done.
//
// All of this state is constant-initialised and has no destructor: a host's start-up routine
// may call Init before any other, and threads may still use it during exit.
#include "export/export.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <new>

#include "platform/platform.h"
#include "runtime.h"

namespace export_component {
namespace {

enum Stage : int { kNotStarted, kStarting, kRuntimeReady, kReady };

// Who runs component initialisation in this process.
enum Initialiser : int { kNobody, kTheThread, kTheCaller };

// The state of a set-up that runs once however many threads need it at the same moment.
enum OnceState : std::uint32_t { kAbsent, kRunning, kDone };

// What belongs to this process alone: it reads zero at process start and in every child of
// fork. It has its pages to itself, of the largest page size the architecture has, so that the
// kernel can wipe them without wiping anything beside them.
struct alignas(platform::kMaxPageSize) ProcessState {
  std::atomic<int> stage;
  std::atomic<int> initialiser;
  std::atomic<std::uint32_t> setUp;    // the process's set-up, below
  std::atomic<std::uint32_t> objects;  // the readiness objects
  bool runtimeDone;                    // read and written under doneLock only
  // The readiness objects, created once in each process. Here, so that a wait on one of them
  // that a fork carried into a child, where nothing will set it, ends there.
  platform::Event runtimeReadyEvent;
  platform::Event gateEvent;
  platform::Lock doneLock;
  // Held over the last step of initialisation, and by fork over the fork.
  platform::ForkGuard lastStepGuard;
  // The print lock: a thread that a signal handler's fork carried into a child while another
  // thread held it, or in the middle of its own write, finds it free there.
  runtime::PerProcess runtime;
};
static_assert(sizeof(ProcessState) == platform::kMaxPageSize, "the state has its pages alone");
constinit ProcessState here{};

// The history, which a child of fork keeps. The set-up's phase says how far the process's
// set-up has come in this history: a child of a fork made in the middle of it has no thread
// to finish it, and finishes it itself.
enum SetUpPhase : int { kNothingSetUp, kRegistering, kSetUp };
std::atomic<bool> forgottenInChildren{false};
std::atomic<bool> keptLoaded{false};
std::atomic<int> setUpPhase{kNothingSetUp};
std::atomic<bool> initialised{false};  // init has run
// The fork that the component's prepare handler has let through and whose parent or child
// handler has not run yet, and the process that made it: an Init in a process of another id
// while it is set is in the child, in a fork handler of the host's that runs before the
// component's own child handler.
std::atomic<bool> forking{false};
std::atomic<std::uint64_t> forkingProcess{0};

// create does nothing that can block for long, so a thread that finds another one running it
// pauses until it is done. A fork in the middle leaves the child's state zeroed, so the child
// runs it again rather than wait for a thread it does not have; and a thread that a signal
// handler's fork carried into the child in the middle of create finds the state zeroed under
// it when it is done, and creates again, since half of what it made is gone.
void Once(std::atomic<std::uint32_t>& state, void (*create)()) {
  if (state.load(std::memory_order_acquire) == kDone) return;
  for (unsigned round = 0;; ++round) {
    std::uint32_t seen = kAbsent;
    if (state.compare_exchange_strong(seen, kRunning, std::memory_order_acquire)) {
      create();
      std::uint32_t running = kRunning;
      if (state.compare_exchange_strong(running, kDone, std::memory_order_release,
                                        std::memory_order_relaxed)) {
        return;
      }
      continue;
    }
    if (seen == kDone) return;
    platform::Pause(round);
  }
}

[[noreturn]] void Fatal(const char* line) {
  std::fputs(line, stderr);
  platform::AbortProcess();
}

void CreateReadinessObjects() {
  if (!platform::Create(here.runtimeReadyEvent) || !platform::Create(here.gateEvent)) {
    Fatal("runtime: failed to create runtime initialization wait event.\n");
  }
  platform::Create(here.doneLock);
}

void EnsureReadinessObjects() { Once(here.objects, CreateReadinessObjects); }

void Signal(platform::Event& event) {
  if (!platform::Set(event)) {
    Fatal("runtime: failed to signal runtime initialization complete.\n");
  }
}

void MarkRuntimeReady() {
  EnsureReadinessObjects();
  // Before the done flag: a caller that holds the fork guard takes the last step as soon as it
  // sees the flag, and the stage must not be put back once it has opened the gate.
  here.stage.store(kRuntimeReady, std::memory_order_release);
  platform::Acquire(here.doneLock);
  here.runtimeDone = true;
  platform::Release(here.doneLock);
  Signal(here.runtimeReadyEvent);
}

bool RuntimeDoneUnderLock() {
  platform::Acquire(here.doneLock);
  const bool done = here.runtimeDone;
  platform::Release(here.doneLock);
  return done;
}

// Whether the thread is in a new process: a child of a fork that a signal handler made while
// the thread waited here, which the handler returned into. Its state reads zero.
bool StartedOver() { return here.stage.load(std::memory_order_acquire) == kNotStarted; }

void WaitForRuntimeReady() {
  if (here.stage.load(std::memory_order_acquire) >= kRuntimeReady) return;
  EnsureReadinessObjects();
  // The lock is held for the one read, never while waiting. Asked before every wait, since a
  // fork can come before the first: then the objects may be the child's own, fresh and unset.
  while (!StartedOver() && !RuntimeDoneUnderLock()) platform::Wait(here.runtimeReadyEvent);
}

void OpenGate() {
  here.stage.store(kReady, std::memory_order_release);
  Signal(here.gateEvent);
}

// Only called after run-time readiness, which orders gateEvent's creation before it.
void WaitForGate() {
  while (here.stage.load(std::memory_order_acquire) != kReady && !StartedOver()) {
    platform::Wait(here.gateEvent);
  }
}

// Runs init, unless this history has, and opens the gate. Taken under the guard only: by the
// thread that initialises, or by a thread that holds the guard because it is inside fork, in a
// prepare handler of the host's that runs after the component's and calls Init; that thread
// cannot wait for the other, which needs the guard, and takes the step in its place.
void TakeLastStep() {
  if (here.stage.load(std::memory_order_relaxed) == kReady) return;
  if (!initialised.load(std::memory_order_relaxed)) {
    runtime::RunInitializers();
    // A release: a fork that runs no handlers, made by another thread at this moment, may copy
    // the flag into a child, which then trusts init's work without running it, and must find
    // that work in its copy too.
    initialised.store(true, std::memory_order_release);
  }
  OpenGate();
}

void InitialiseComponent() {
  runtime::Start(here.runtime);
  MarkRuntimeReady();
  platform::HoldOffForks(here.lastStepGuard);
  TakeLastStep();
  platform::AllowForks(here.lastStepGuard);
}

bool Claim(Initialiser who) {
  int nobody = kNobody;
  return here.initialiser.compare_exchange_strong(nobody, who, std::memory_order_relaxed);
}

void RunInitialisationThread() {
  if (Claim(kTheThread)) InitialiseComponent();
  // Nothing needs this thread any longer, so it ends and a ready process runs only the
  // threads its host made.
}

void PrepareFork() {
  platform::HoldOffForks(here.lastStepGuard);
  forkingProcess.store(platform::ProcessId(), std::memory_order_relaxed);
  // A release, so that another thread of this process that finds forking set finds this
  // process's id with it, and does not take itself for a child.
  forking.store(true, std::memory_order_release);
}

void AfterForkInParent() {
  forking.store(false, std::memory_order_relaxed);
  platform::AllowForks(here.lastStepGuard);
}

// The kernel has zeroed the child's state already where it can; where it cannot, this does it
// for every fork that runs the handlers, the child's only thread being the one that forked.
// Unless a fork handler of the host's, registered before the component's and so run before
// it, has called Init: that call has seen to the state already, and may have started over.
void AfterForkInChild() {
  if (!forking.load(std::memory_order_relaxed)) return;
  new (&here) ProcessState{};
  forking.store(false, std::memory_order_relaxed);
}

// An Init in the child of a fork whose child handlers are running and have not yet reached the
// component's (one of the host's, registered before it): where the kernel did not wipe the
// state, it is still the parent's copy, with events that nobody will set and locks that threads
// gone with the fork may hold, and the forking thread, the child's only one, holds the copied
// fork guard. The call forgets it as the component's handler would, and leaves that handler
// nothing to do. Only asked while a fork is under way, which costs a system call.
void ForgetIfInChildBeforeItsForkHandler() {
  if (!forking.load(std::memory_order_acquire) ||
      platform::ProcessId() == forkingProcess.load(std::memory_order_relaxed)) {
    return;
  }
  if (platform::CallerHoldsForksOff(here.lastStepGuard)) new (&here) ProcessState{};
  forking.store(false, std::memory_order_relaxed);
}

// Once in each process, and in the history as far as a fork has not cut it short: registers
// the fork handlers, so that a child forked at any moment after has them. Where a fork handler
// may not register one (platform::ForkHandlersMayRegister), only the component's start-up
// routine does this, since it never runs inside a fork. An Init may, unknown to it: in a host's
// fork handler that runs before the component has registered its own, where a registration
// would wait for ever for the fork it is in, and so would a wait for another thread's. There an
// Init that comes before the start-up routine starts the component without the handlers, and a
// fork until the routine has registered them is one that began before they were registered.
void SetUpProcess() {
  const int phase = setUpPhase.load(std::memory_order_acquire);
  if (phase == kSetUp) return;
  setUpPhase.store(kRegistering, std::memory_order_relaxed);
  // A fork in the middle may leave the child with the handlers and this phase: registering
  // them again there only runs them twice, and forks are allowed as often as held off.
  platform::OnFork(PrepareFork, AfterForkInParent, AfterForkInChild);
  setUpPhase.store(kSetUp, std::memory_order_release);
}

// Before the state is first written, so that no child can inherit it.
void ForgetInChildrenOnce() {
  if (!forgottenInChildren.load(std::memory_order_acquire)) {
    platform::ForgetInChildren(&here, sizeof here);
    forgottenInChildren.store(true, std::memory_order_release);
  }
}

// The set-up that the component's start-up routine takes before it starts, where it is the only
// one that registers the fork handlers: also when an early Init has started the component.
void SetUpFromStartUp() {
  ForgetInChildrenOnce();
  Once(here.setUp, SetUpProcess);
}

// The first step of the life cycle, taken once in each process: creates the initialisation
// thread, or in a child of a process whose init has run, makes the component ready at once.
void Start() {
  if (here.stage.load(std::memory_order_acquire) != kNotStarted) return;
  ForgetInChildrenOnce();
  // Keeps the object that holds the component loaded, since the initialisation thread and the
  // fork handlers run its code: once in the history, by the first thread here, and outside the
  // set-up's once, since it may run the object's start-up routines on this thread, this
  // component's among them (an Init that runs before them, from the executable's earliest
  // start-up code). That Start, nested in this one, must go on rather than wait for a set-up
  // that its own thread is in the middle of; it starts the component, and this one then finds
  // it started. Another thread that comes meanwhile goes on too: nothing can unload the object
  // while it is being opened.
  if (!keptLoaded.exchange(true, std::memory_order_acq_rel)) platform::KeepLoaded();
  if (platform::ForkHandlersMayRegister()) Once(here.setUp, SetUpProcess);
  int expected = kNotStarted;
  if (!here.stage.compare_exchange_strong(expected, kStarting, std::memory_order_acq_rel)) return;
  if (initialised.load(std::memory_order_acquire) && Claim(kTheCaller)) {
    InitialiseComponent();
    return;
  }
  if (const int error = platform::StartThread(RunInitialisationThread); error != 0) {
    char line[64];
    std::snprintf(line, sizeof line, "runtime: failed to create new OS thread (%d)\n", error);
    Fatal(line);
  }
}

// Returns whether the component is ready: it is, unless the process is exiting first.
bool WaitUntilReady() {
  // A thread that a signal interrupted here may come back in the child of a fork that the
  // handler made: its state reads zero there, the waits below end, and it starts again.
  do {
    ForgetIfInChildBeforeItsForkHandler();
    Start();
    // A caller that holds the loader lock would wait for a thread that cannot run before it is
    // released; if the thread has not begun, the caller takes its place.
    if (platform::HoldsLoaderLock() && Claim(kTheCaller)) InitialiseComponent();
    // Exit has ended the thread that was initialising, wherever it was: nothing is left to
    // wait for, and nothing it left half done is to be trusted, so the call writes nothing.
    if (platform::ProcessIsExiting() && here.stage.load(std::memory_order_acquire) != kReady) {
      return false;
    }
    WaitForRuntimeReady();
    if (platform::CallerHoldsForksOff(here.lastStepGuard)) TakeLastStep();
    // No call into the host is ever made from inside the component, so no Init call can be
    // nested in one, and every call waits for the gate.
    WaitForGate();
  } while (here.stage.load(std::memory_order_acquire) != kReady);
  return true;
}

// The component's start-up routine, run among the process's start-up routines before main.
// It lives in the same file as Init so that linking Init from the library always brings it.
struct StartUp {
  StartUp() {
    if (!platform::ForkHandlersMayRegister()) SetUpFromStartUp();
    Start();
  }
};
const StartUp startUp;

}  // namespace
}  // namespace export_component

extern "C" void Init(void) {
  using namespace export_component;
  // While a fork is under way, a call may be in its child, where a ready stage may be a copy.
  if ((here.stage.load(std::memory_order_acquire) != kReady ||
       forking.load(std::memory_order_relaxed)) &&
      !WaitUntilReady()) {
    return;
  }
  runtime::Print(here.runtime, "something", 9);
}
