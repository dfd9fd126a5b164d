// SPDX-License-Identifier: MIT
// The component's life cycle: the start, the two readiness stages and their waits, the last
// step, the fork handlers and the once-only set-up of the process. docs/design.md tells the
// design; what each part guarantees is said where it is.
//
// The life cycle is one word, stage, that only moves forward:
//
//   kNotStarted --Start--> kStarting --run time ready--> kRuntimeReady --gate open--> kReady
//
// Start creates the initialisation thread, which takes the other two steps; an Init before
// kReady waits, in the first stage for the done flag, in the second at the gate. The state of
// one process (ProcessState) reads zero in every child of fork, so a child starts over; what a
// child keeps is the history (History).
//
// Over an environment (environment.h) that also has
//   using Lock, Event, ForkGuard, Runtime      the OS seam's objects, and the run time's state
//   static constexpr std::size_t kStateAlignment
//   static ProcessState<Env>& Here()           this process's state
//   static History<Env>& Past()                the history
//   static void OpenRuntime(Runtime&)          opens the run time: its print lock
//   static void RunInitialisers()              the component's initialisers, in order
//   static void Print(Runtime&, const char*, std::size_t)
//   static void Fatal(const char* line)        writes the line and ends the process
// and, with the OS seam's meanings (platform/platform.h): Create, Acquire, Release, Set, Wait,
// HoldOffForks, AllowForks, CallerHoldsForksOff, StartThread, Pause, ProcessId,
// ForgetInChildren, KeepLoaded, NewThreadsNeedTheLoaderLock, ProcessIsExiting, OnFork and
// ForkHandlersMayRegister.
#ifndef EXPORT_CORE_LIFE_CYCLE_H
#define EXPORT_CORE_LIFE_CYCLE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "environment.h"

namespace export_component::core {

// How far this process has come.
enum Stage : int {
  kNotStarted,    // nothing done, as at process start and in a child of fork
  kStarting,      // the initialisation thread is made, or a caller initialises in its place
  kRuntimeReady,  // the run time is started: callers go on to the gate
  kReady,         // init has run in this history and the gate is open: Init writes at once
};

// Who runs the initialisation in this process: claimed once.
enum Initialiser : int { kNobody, kTheThread, kTheCaller };

// A set-up that runs once however many threads need it at the same moment.
enum OnceState : std::uint32_t { kAbsent, kRunning, kDone };

// How far the registration of the fork handlers has come in this history.
enum Registration : int { kUnregistered, kRegistering, kRegistered };

// What belongs to this process alone: it reads zero at process start and in every child of
// fork, the kernel's wipe or the child's fork handler seeing to it.
template <typename Env>
struct alignas(Env::kStateAlignment) ProcessState {
  template <typename T>
  using Atomic = typename Env::template Atomic<T>;
  Atomic<int> stage;
  Atomic<int> initialisedBy;               // an Initialiser
  Atomic<std::uint32_t> forkHandlers;      // the once of their registration in this process
  Atomic<std::uint32_t> readinessObjects;  // the once of the events' and the lock's creation
  typename Env::template Plain<bool> runtimeDone;  // read and written under doneLock only
  // Here, so that a wait on one of them that a fork carried into a child, where nothing will
  // set it, ends there.
  typename Env::Event runtimeReadyEvent;
  typename Env::Event gateEvent;
  typename Env::Lock doneLock;
  // Held over the last step of initialisation, and by fork over the fork once the component
  // has started.
  typename Env::ForkGuard lastStepGuard;
  // The print lock: a thread that a signal handler's fork carried into a child while another
  // thread held it, or in the middle of its own write, finds it free there.
  typename Env::Runtime runtime;
};

// What a child of fork keeps.
template <typename Env>
struct History {
  template <typename T>
  using Atomic = typename Env::template Atomic<T>;
  Atomic<bool> forgottenInChildren;  // ProcessState's pages are marked for the wipe
  // The object that holds the component is pinned (1) or not (0). A word, not a bool: the
  // only flag that is exchanged, and GCC before 13 makes a one-byte exchange on RISC-V a call
  // into libatomic, which the component does not link.
  Atomic<int> keptLoaded;
  Atomic<int> registration;  // a Registration
  Atomic<bool> initHasRun;   // init has run, and its products are there
  // The fork that the component's prepare handler has let through and whose parent or child
  // handler has not run yet, and the process that made it: an Init in a process of another id
  // while it is set is in the child, in a fork handler of the host's that runs before the
  // component's own child handler.
  Atomic<bool> forking;
  Atomic<std::uint64_t> forkingProcess;
};

template <typename Env>
struct LifeCycle {
  static ProcessState<Env>& here() { return Env::Here(); }
  static History<Env>& past() { return Env::Past(); }

  // create does nothing that can block for long, so a thread that finds another one running
  // it pauses until it is done. A fork in the middle leaves the child's state zeroed, so the
  // child runs it again rather than wait for a thread it does not have; and a thread that a
  // signal handler's fork carried into the child in the middle of create finds the state
  // zeroed under it when it is done, and creates again, since half of what it made is gone.
  static void Once(typename Env::template Atomic<std::uint32_t>& state, void (*create)()) {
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
      Env::Pause(round);
    }
  }

  static void CreateReadinessObjects() {
    if (!Env::Create(here().runtimeReadyEvent) || !Env::Create(here().gateEvent)) {
      Env::Fatal("runtime: failed to create runtime initialization wait event.\n");
    }
    Env::Create(here().doneLock);
  }

  // The events and the lock are made once, by whichever of the first waiting Init call and the
  // initialisation thread needs them first.
  static void EnsureReadinessObjects() { Once(here().readinessObjects, CreateReadinessObjects); }

  static void Signal(typename Env::Event& event) {
    if (!Env::Set(event)) {
      Env::Fatal("runtime: failed to signal runtime initialization complete.\n");
    }
  }

  static void MarkRuntimeReady() {
    EnsureReadinessObjects();
    // Before the done flag, and only here: a fork's prepare handler takes the last step as soon
    // as it sees this stage, and nothing may put the stage back once that step has opened the
    // gate.
    here().stage.store(kRuntimeReady, std::memory_order_release);
    Env::Acquire(here().doneLock);
    here().runtimeDone.set(true);
    Env::Release(here().doneLock);
    Signal(here().runtimeReadyEvent);
  }

  static bool RuntimeDoneUnderLock() {
    Env::Acquire(here().doneLock);
    const bool done = here().runtimeDone.get();
    Env::Release(here().doneLock);
    return done;
  }

  // Whether the thread is in a new process: a child of a fork that a signal handler made while
  // the thread waited here, which the handler returned into. Its state reads zero.
  static bool StartedOver() { return here().stage.load(std::memory_order_acquire) == kNotStarted; }

  static void WaitForRuntimeReady() {
    if (here().stage.load(std::memory_order_acquire) >= kRuntimeReady) return;
    EnsureReadinessObjects();
    // The lock is held for the one read, never while waiting. Asked before every wait, since a
    // fork can come before the first: then the objects may be the child's own, fresh and unset.
    while (!StartedOver() && !RuntimeDoneUnderLock()) Env::Wait(here().runtimeReadyEvent);
  }

  static void OpenGate() {
    here().stage.store(kReady, std::memory_order_release);
    Signal(here().gateEvent);
  }

  // Only called after run-time readiness, which orders gateEvent's creation before it.
  static void WaitForGate() {
    while (here().stage.load(std::memory_order_acquire) != kReady && !StartedOver()) {
      Env::Wait(here().gateEvent);
    }
  }

  // Whether init has run in this history: then its products are there for this thread too,
  // also in a child that a fork with no handlers copied the flag into.
  static bool InitHasRun() { return past().initHasRun.load(std::memory_order_acquire); }

  // Runs init, unless this history has, and opens the gate. Taken under the guard only: by
  // the thread that initialises, or by a fork's prepare handler that finds it still to be
  // taken.
  static void TakeLastStep() {
    if (here().stage.load(std::memory_order_relaxed) == kReady) return;
    if (!past().initHasRun.load(std::memory_order_relaxed)) {
      Env::RunInitialisers();
      // A release: a fork that runs no handlers, made by another thread at this moment, may
      // copy the flag into a child, which then trusts init's work without running it, and
      // must find that work in its copy too.
      past().initHasRun.store(true, std::memory_order_release);
    }
    OpenGate();
  }

  // What the initialisation thread does, or a caller in its place.
  static void RunInitialisation() {
    Env::OpenRuntime(here().runtime);
    MarkRuntimeReady();
    Env::HoldOffForks(here().lastStepGuard);
    TakeLastStep();
    Env::AllowForks(here().lastStepGuard);
  }

  static bool Claim(Initialiser who) {
    int nobody = kNobody;
    return here().initialisedBy.compare_exchange_strong(nobody, who, std::memory_order_relaxed);
  }

  static void RunInitialisationThread() {
    if (Claim(kTheThread)) RunInitialisation();
    // Nothing needs this thread any longer, so it ends and a ready process runs only the
    // threads its host made.
  }

  // Makes sure that the fork does not copy the process in the middle of the last step, and
  // leaves nothing that an Init waits for behind the guard while the other prepare handlers
  // run: a thread that waits in Init may hold a lock of the host's that a later prepare handler
  // takes (one the host registered before the component's), or the loader's (a dlsym). A start
  // under way is let come to run-time readiness: the way there is short and needs nothing of
  // a forking thread's. Then the fork holds the guard, which waits out another thread's last
  // step, and takes the step itself if it is still to be taken (it runs only the component's
  // own code), so that the component is ready before the other handlers run; the guard, held
  // across the fork, keeps the initialisation thread out of the step that it would find taken.
  // Where the start has not begun, the fork holds nothing, since a start that begins while the
  // fork is under way must be able to finish; the copy may catch that start half done, and
  // the child then runs init again from the start, as after a fork that runs no handler. A
  // thread that a signal handler's fork interrupted in its own last step leaves it to itself.
  static void PrepareFork() {
    int stage;
    for (unsigned round = 0; (stage = here().stage.load(std::memory_order_relaxed)) == kStarting;
         ++round) {
      Env::Pause(round);
    }
    if (stage != kNotStarted) {
      const bool inOwnStep = Env::CallerHoldsForksOff(here().lastStepGuard);
      Env::HoldOffForks(here().lastStepGuard);
      // An acquire: the step uses the run time that the initialiser opened.
      if (!inOwnStep && here().stage.load(std::memory_order_acquire) == kRuntimeReady) {
        TakeLastStep();
      }
    }
    past().forkingProcess.store(Env::ProcessId(), std::memory_order_relaxed);
    // A release, so that another thread of this process that finds forking set finds this
    // process's id with it, and does not take itself for a child.
    past().forking.store(true, std::memory_order_release);
  }

  static void AfterForkInParent() {
    past().forking.store(false, std::memory_order_relaxed);
    if (Env::CallerHoldsForksOff(here().lastStepGuard)) Env::AllowForks(here().lastStepGuard);
  }

  // The kernel has zeroed the child's state already where it can; where it cannot, this does
  // it for every fork that runs the handlers, the child's only thread being the one that
  // forked. Unless a fork handler of the host's, registered before the component's and so run
  // before it, has called Init: that call has seen to the state already, and may have started
  // over.
  static void AfterForkInChild() {
    if (!past().forking.load(std::memory_order_relaxed)) return;
    new (&here()) ProcessState<Env>{};
    past().forking.store(false, std::memory_order_relaxed);
  }

  // An Init in the child of a fork whose child handlers are running and have not yet reached
  // the component's (one of the host's, registered before it): where the kernel did not wipe
  // the state, it is still the parent's copy of a start, with events that nobody will set and
  // locks that threads gone with the fork may hold (the fork guard among them, held by the
  // forking thread, the child's only one, whenever the component had started). The call
  // forgets it as the component's handler would, and leaves that handler nothing to do. Only
  // asked while a fork is under way, which costs a system call.
  static void ForgetIfInChildBeforeItsForkHandler() {
    if (!past().forking.load(std::memory_order_acquire) ||
        Env::ProcessId() == past().forkingProcess.load(std::memory_order_relaxed)) {
      return;
    }
    if (here().stage.load(std::memory_order_relaxed) != kNotStarted) {
      new (&here()) ProcessState<Env>{};
    }
    past().forking.store(false, std::memory_order_relaxed);
  }

  // Whether the fork handlers are registered in this history: then a child has them too.
  static bool ForkHandlersRegistered() {
    return past().registration.load(std::memory_order_acquire) == kRegistered;
  }

  // Once in each process, and in the history as far as a fork has not cut it short: registers
  // the fork handlers, so that a child forked at any moment after has them. Where a fork
  // handler may not register one (ForkHandlersMayRegister), only the component's start-up
  // routine does this, since it never runs inside a fork. An Init may, unknown to it: in a
  // host's fork handler that runs before the component has registered its own, where a
  // registration would wait for ever for the fork it is in, and so would a wait for another
  // thread's. There an Init that comes before the start-up routine starts the component
  // without the handlers, and a fork until the routine has registered them is one that began
  // before they were registered.
  static void RegisterForkHandlers() {
    if (ForkHandlersRegistered()) return;
    past().registration.store(kRegistering, std::memory_order_relaxed);
    // A fork in the middle may leave the child with the handlers and this phase: registering
    // them again there only runs them twice, and forks are allowed as often as held off.
    Env::OnFork(PrepareFork, AfterForkInParent, AfterForkInChild);
    past().registration.store(kRegistered, std::memory_order_release);
  }

  // Before the state is first written, so that no child can inherit it.
  static void ForgetInChildrenOnce() {
    if (!past().forgottenInChildren.load(std::memory_order_acquire)) {
      Env::ForgetInChildren(&here(), sizeof(ProcessState<Env>));
      past().forgottenInChildren.store(true, std::memory_order_release);
    }
  }

  // The first step of the life cycle, taken once in each process: creates the initialisation
  // thread, or in a child of a process whose init has run, makes the component ready at once.
  static void Start() {
    if (here().stage.load(std::memory_order_acquire) != kNotStarted) return;
    ForgetInChildrenOnce();
    // Keeps the object that holds the component loaded, since the initialisation thread and
    // the fork handlers run its code: once in the history, by the first thread here, and
    // outside the registration's once, since it may run the object's start-up routines on this
    // thread, this component's among them (an Init that runs before them, from the
    // executable's earliest start-up code). That Start, nested in this one, must go on rather
    // than wait for a once that its own thread is in the middle of; it starts the component,
    // and this one then finds it started. Another thread that comes meanwhile goes on too:
    // nothing can unload the object while it is being opened.
    if (past().keptLoaded.exchange(1, std::memory_order_acq_rel) == 0) Env::KeepLoaded();
    if (Env::ForkHandlersMayRegister()) Once(here().forkHandlers, RegisterForkHandlers);
    int expected = kNotStarted;
    if (!here().stage.compare_exchange_strong(expected, kStarting, std::memory_order_acq_rel)) {
      return;
    }
    if (InitHasRun() && Claim(kTheCaller)) {
      RunInitialisation();
      return;
    }
    if (const int error = Env::StartThread(RunInitialisationThread); error != 0) {
      FailToStartThread(error);
    }
  }

  // "runtime: failed to create new OS thread (%d)\n" with the error number, made here rather
  // than by the C library's formatting, which nothing else needs.
  EXPORT_SLOW_PATH static void FailToStartThread(int error) {
    char line[64] = "runtime: failed to create new OS thread (";
    std::size_t length = 0;
    while (line[length] != '\0') ++length;
    if (error < 0) line[length++] = '-';
    // The digits from the last, of the magnitude, which the most negative int has too.
    unsigned magnitude =
        error < 0 ? 0U - static_cast<unsigned>(error) : static_cast<unsigned>(error);
    char digits[16];
    std::size_t count = 0;
    do {
      digits[count++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    while (count > 0) line[length++] = digits[--count];
    line[length++] = ')';
    line[length++] = '\n';
    line[length] = '\0';
    Env::Fatal(line);
  }

  // What the component's start-up routine does, among the process's start-up routines before
  // main. Where only it registers the fork handlers, it does before it starts the component,
  // also when an early Init has started it already.
  static void StartUpRoutine() {
    if (!Env::ForkHandlersMayRegister()) {
      ForgetInChildrenOnce();
      Once(here().forkHandlers, RegisterForkHandlers);
    }
    Start();
  }

  // Returns whether the component is ready: it is, unless the process is exiting first.
  EXPORT_SLOW_PATH static bool WaitUntilReady() {
    // A thread that a signal interrupted here may come back in the child of a fork that the
    // handler made: its state reads zero there, the waits below end, and it starts again.
    do {
      ForgetIfInChildBeforeItsForkHandler();
      Start();
      // Where a new thread needs the loader lock to begin (Windows), a caller never waits for
      // one that has not begun: the thread that holds that lock may be waiting for a lock that
      // the caller holds (a DLL's start-up code that takes a lock of the host's), or be the
      // caller itself (an Init from a DLL's start-up code). If the thread has not claimed the
      // initialisation, the caller claims it and initialises in its place; the thread, once it
      // begins, finds the claim taken and ends. One that has claimed it runs, and needs the
      // loader lock no more.
      if (Env::NewThreadsNeedTheLoaderLock() && Claim(kTheCaller)) RunInitialisation();
      // Exit has ended the thread that was initialising, wherever it was: nothing is left to
      // wait for, and nothing it left half done is to be trusted, so the call writes nothing.
      if (Env::ProcessIsExiting() && here().stage.load(std::memory_order_acquire) != kReady) {
        return false;
      }
      WaitForRuntimeReady();
      // No call into the host is ever made from inside the component, so no Init call can be
      // nested in one, and every call waits for the gate.
      WaitForGate();
    } while (here().stage.load(std::memory_order_acquire) != kReady);
    return true;
  }

  // Init: waits until the component is ready, then writes. Once it is ready, one load and a
  // compare, unless a fork is under way: then a call may be in its child, where a ready stage
  // may be a copy.
  static void Init() {
    if ((here().stage.load(std::memory_order_acquire) != kReady ||
         past().forking.load(std::memory_order_relaxed)) &&
        !WaitUntilReady()) {
      return;
    }
    Env::Print(here().runtime, "something", 9);
  }
};

}  // namespace export_component::core

#endif
