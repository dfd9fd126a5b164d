// SPDX-License-Identifier: MIT
// The concurrency core of the component, as Relacy code, for Relacy to check under the C++
// memory model: every atomic access here is one of the code's, with the code's own memory
// order, and every plain object that one thread makes and another uses is a Relacy variable,
// on which Relacy reports any two accesses that no happens-before orders (a data race).
// lifecycle.pml checks the algorithm in every interleaving under sequential consistency; this
// checks that the orders the code gives its atomics are enough for what the algorithm needs.
// check-memory-order, beside this file, builds it and runs every case and every mutant.
//
// Read it beside the code: each function has the name of the one it stands for (export.cpp
// unless said otherwise), and each atomic access is written with Order(the code's order,
// the mutant that weakens it). A mutant, chosen on the command line, makes that one access
// relaxed; with no mutant every access has the code's order exactly.
//
// What Relacy cannot follow, and what stands in for it:
// - A futex sleep (linux.cpp SleepWhile): the kernel's comparison of the word, as a relaxed
//   load, and a yield to the other threads in place of the sleep. A futex wait may return
//   early for no reason, so the callers look at the word again, with the code's order, as
//   they do here after the yield; the kernel gives no order of its own that the code relies
//   on. Wake wakes nobody here, since nobody sleeps: whether a wake can be lost is the Spin
//   model's question (futex.pml), not one of memory order. Once's waiter, which pauses
//   (posix.cpp Pause: yields, then sleeps briefly), yields here.
// - pthread_create (StartThread): a Relacy thread created there, which the creation orders
//   after everything the creating thread did before, as pthread_create does.
// - fork, which Relacy has no way to make: a fork is a step of a host thread at whatever
//   moment Relacy's scheduler puts it among the other threads' steps, which checks what the
//   child would see there. The child has that thread alone and a copy of memory, its page
//   (here) read as zero, so it shares nothing with the parent afterwards: what can go wrong is
//   only what the copy holds of the history (initialised, setUpPhase), which the child trusts
//   without doing the work again. The kernel makes the copy on the forking thread, behind the
//   system call's own barriers, so the copy holds what that thread can see then; the child
//   then reads the history with the code's own loads (Start, SetUpProcess). So the fork step
//   makes those loads, and checks that what they promise is there: init's products if
//   initialised reads true, the fork handlers' registration if setUpPhase reads kSetUp. A
//   fork that runs the handlers does it between PrepareFork and AfterForkInParent, holding
//   the fork guard; one that runs none (_Fork, or a fork that began before the handlers were
//   registered) does it with no lock at all, which is where initialised's release store is
//   what keeps a child from inheriting initialised == true before init's products. A
//   signal handler's fork leaves the child one thread, whose wait ends on its own wiped page:
//   nothing of it is between threads, and it is left to the Spin model.
// - a host step at a later moment (kLater): the thread waits, with relaxed loads that order
//   nothing, until the initialisation has passed a point that Relacy chooses (AtSomeMoment),
//   or goes on at once. Relacy's random schedule would otherwise seldom let the
//   initialisation run far ahead of a host thread, and a late fork or a late Init would be
//   tried in only a few of its iterations.
// - the kernel's side of ForgetInChildren (madvise) and of pthread_atfork: an atomic of the
//   harness that the call sets, under a Relacy mutex that stands for the kernel's or the C
//   library's lock; a thread that trusts a flag saying the call was made checks that it sees
//   the mark.
// - Windows' loader lock and exit (HoldsLoaderLock, ProcessIsExiting) are false on POSIX, as
//   here.
//
// The cases: the life cycle in the thread counts of the Spin model's configurations (the
// start-up routine, early and later callers, the initialisation thread, forks of each kind
// between them), and the primitives alone: the word lock, the event and the allocator's
// region.

// The standard headers first, since Relacy's own defines names that some of them use.
// clang-format off
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <relacy/relacy.hpp>
// clang-format on

namespace {

// ---- The mutants ------------------------------------------------------------------------
// Each names one access of the code, which the mutant makes relaxed.
#define MUTANTS(X)                                                                              \
  X(once_load, "Once's first load of the state, acquire")                                       \
  X(once_claim, "Once's compare-and-swap from kAbsent, acquire (also when it fails)")           \
  X(once_done, "Once's compare-and-swap to kDone, release")                                     \
  X(runtime_ready_store, "MarkRuntimeReady's store of kRuntimeReady, release")                  \
  X(runtime_ready_load, "WaitForRuntimeReady's load of stage, acquire")                         \
  X(gate_store, "OpenGate's store of kReady, release")                                          \
  X(gate_load, "WaitForGate's and WaitUntilReady's loads of stage, acquire (either is enough)") \
  X(init_load, "Init's load of stage, acquire")                                                 \
  X(initialised_store, "TakeLastStep's store of initialised, release")                          \
  X(initialised_load, "Start's load of initialised, acquire")                                   \
  X(set_up_store, "SetUpProcess's store of kSetUp, release")                                    \
  X(set_up_load, "SetUpProcess's load of setUpPhase, acquire")                                  \
  X(forgotten_store, "Start's store of forgottenInChildren, release")                           \
  X(forgotten_load, "Start's load of forgottenInChildren, acquire")                             \
  X(forking_store, "PrepareFork's store of forking, release")                                   \
  X(forking_load, "ForgetIfInChildBeforeItsForkHandler's load of forking, acquire")             \
  X(lock_take, "WordLock Acquire's compare-and-swap from 0, acquire")                           \
  X(lock_exchange, "WordLock Acquire's exchange to 2, acquire")                                 \
  X(lock_release, "WordLock Release's exchange to 0, release")                                  \
  X(event_set, "the futex event's Set, release")                                                \
  X(event_wait, "the futex event's Wait, acquire")                                              \
  X(region_store, "Allocate's compare-and-swap replaced by a load and a store (no order)")

enum Mutant {
  kNoMutant,
#define ENUMERATE(name, what) name,
  MUTANTS(ENUMERATE)
#undef ENUMERATE
};

struct MutantName {
  const char* name;
  const char* what;
};
const MutantName kMutantNames[] = {{"none", "no access: every one has the code's order"},
#define NAME(name, what) {#name, what},
                                   MUTANTS(NAME)
#undef NAME
};

Mutant mutant = kNoMutant;

// The code's order for an access, unless the mutant is the one that weakens it.
rl::memory_order Order(rl::memory_order code, Mutant weakening) {
  return mutant == weakening ? rl::mo_relaxed : code;
}

const rl::memory_order relaxed = rl::mo_relaxed;
const rl::memory_order acquire = rl::mo_acquire;
const rl::memory_order release = rl::mo_release;
const rl::memory_order acq_rel = rl::mo_acq_rel;

// ---- The state ---------------------------------------------------------------------------

// export.cpp's enums
enum Stage : int { kNotStarted, kStarting, kRuntimeReady, kReady };
enum Initialiser : int { kNobody, kTheThread, kTheCaller };
enum OnceState : std::uint32_t { kAbsent, kRunning, kDone };
enum SetUpPhase : int { kNothingSetUp, kRegistering, kSetUp };
// linux.cpp's
enum EventWord : std::uint32_t { kForgotten, kUnset, kSet };

// word_lock.h's WordLock. owner holds the holder's thread as its Relacy number + 1 (pthread_t
// in the code); 0 is nobody.
struct WordLock {
  rl::atomic<std::uint32_t> word;
  rl::atomic<int> owner;
  rl::var<std::uint32_t> depth;  // read and written by the holder only
};

// platform::Lock on Linux: a WordLock that Create makes in place. created stands for the
// placement new's plain writes, which every use must come after.
struct Lock {
  rl::var<bool> created;
  WordLock lock;
};

// platform::Event on Linux: linux.cpp's FutexEvent made in place, with created as for Lock.
struct Event {
  rl::var<bool> created;
  rl::atomic<std::uint32_t> word;
};

// export.cpp's ProcessState here.
struct ProcessState {
  rl::atomic<int> stage;
  rl::atomic<int> initialiser;
  rl::atomic<std::uint32_t> setUp;
  rl::atomic<std::uint32_t> objects;
  rl::var<bool> runtimeDone;  // under doneLock
  Event runtimeReadyEvent;
  Event gateEvent;
  Lock doneLock;
  WordLock lastStepGuard;  // posix.cpp's ForkGuard: a WordLock that is never created
  Lock printLock;          // runtime.h's PerProcess runtime: the print lock
};

// runtime.cpp's region and regionUsed, in 8-byte cells: the component's objects are 8-byte
// aligned, and a write to a cell is a write to its bytes.
constexpr std::size_t kRegionSize = 64;
constexpr std::size_t kCell = 8;

struct World {
  ProcessState here;
  // The history, which a child of fork keeps.
  rl::atomic<bool> forgottenInChildren;
  rl::atomic<bool> keptLoaded;
  rl::atomic<int> setUpPhase;
  rl::atomic<bool> initialised;
  rl::atomic<bool> forking;
  rl::atomic<std::uint64_t> forkingProcess;
  // runtime.cpp
  rl::var<std::uint32_t> region[kRegionSize / kCell];
  rl::atomic<std::size_t> regionUsed;
  // uuid.cpp's randSource: 0 for null, else the region's offset of the object + 1.
  rl::var<std::size_t> randSource;

  // Stand-ins for what the kernel and the C library keep.
  rl::mutex kernelLock;           // the kernel's lock of the memory map (madvise)
  rl::atomic<bool> pageMarked;    // MADV_WIPEONFORK on here's page
  rl::mutex atForkLock;           // the C library's lock of its fork handlers
  rl::atomic<int> registrations;  // pthread_atfork's entries
  rl::dyn_thread initialisationThread;

  // What the harness counts to check the code, none of it the code's.
  rl::var<int> initialiseComponentCalls;
  rl::var<int> initRuns;
  rl::var<int> writes;  // runtime::Print's writes, under the print lock
  // The points of the initialisation that a host step may wait for (AtSomeMoment), each set
  // once it is passed. Relaxed, so they order nothing: they only let Relacy put the step
  // after that point as often as before it, where its random schedule would seldom let the
  // initialisation run so far ahead.
  rl::atomic<bool> passed[4];
};

World* world;

enum Moment { kAnyMoment, kAfterSetUp, kAfterInitialised, kAfterGate, kMoments };

void Passed(Moment moment) { world->passed[moment].store(true, relaxed, $); }

// Lets the host thread's next step come at a moment Relacy chooses: at once, or once the
// process is set up, once init has been committed, or once the gate is open.
void AtSomeMoment() {
  const unsigned moment = rl::rand(kMoments);
  if (moment == kAnyMoment) return;
  while (!world->passed[moment].load(relaxed, $)) rl::yield(1, $);
}

int Self() { return static_cast<int>(rl::ctx().current_thread()) + 1; }

// ---- linux.cpp and posix.cpp -------------------------------------------------------------

// SleepWhile: the kernel's comparison, then a yield where the kernel would sleep.
void SleepWhile(rl::atomic<std::uint32_t>& word, std::uint32_t expected) {
  if (word.load(relaxed, $) == expected) rl::yield(1, $);
}

// Wake: nobody sleeps here (SleepWhile yields), so there is nobody to wake.
void Wake(rl::atomic<std::uint32_t>&, int) {}

// posix.cpp Acquire(WordLock&)
void Acquire(WordLock& l) {
  const int self = Self();
  if (l.owner.load(relaxed, $) == self) {
    l.depth($) = l.depth($) + 1;
    return;
  }
  std::uint32_t state = 0;
  if (!l.word.compare_exchange_strong(state, 1, Order(acquire, lock_take), $)) {
    if (state != 2) state = l.word.exchange(2, Order(acquire, lock_exchange), $);
    while (state != 0) {
      SleepWhile(l.word, 2);
      state = l.word.exchange(2, Order(acquire, lock_exchange), $);
    }
  }
  l.owner.store(self, relaxed, $);
  l.depth($) = 1;
}

// posix.cpp Release(WordLock&)
void Release(WordLock& l) {
  if (l.depth($) == 0) return;
  const std::uint32_t depth = l.depth($) - 1;
  l.depth($) = depth;
  if (depth != 0) return;
  l.owner.store(0, relaxed, $);
  if (l.word.exchange(0, Order(release, lock_release), $) == 2) Wake(l.word, 1);
}

// posix.cpp HeldByCaller
bool HeldByCaller(const WordLock& l) { return l.owner.load(relaxed, $) == Self(); }

// linux.cpp Create(Lock&), Acquire(Lock&), Release(Lock&)
void Create(Lock& lock) {
  lock.created($) = true;
  lock.lock.word.store(0, relaxed, $);
  lock.lock.owner.store(0, relaxed, $);
  lock.lock.depth($) = 0;
}
void Acquire(Lock& lock) {
  RL_ASSERT(lock.created($));
  Acquire(lock.lock);
}
void Release(Lock& lock) { Release(lock.lock); }

// posix.cpp HoldOffForks, AllowForks, CallerHoldsForksOff. The harness's check: a thread that
// finds itself the holder reads the depth that only the holder touches, which is a data race
// unless it really holds the guard.
void HoldOffForks(WordLock& guard) { Acquire(guard); }
void AllowForks(WordLock& guard) { Release(guard); }
bool CallerHoldsForksOff(WordLock& guard) {
  const bool held = HeldByCaller(guard);
  if (held) RL_ASSERT(guard.depth($) > 0);
  return held;
}

// linux.cpp Create(Event&), Set, Wait
bool Create(Event& event) {
  event.created($) = true;
  event.word.store(kUnset, relaxed, $);
  return true;
}
bool Set(Event& event) {
  RL_ASSERT(event.created($));
  event.word.store(kSet, Order(release, event_set), $);
  Wake(event.word, 1 << 30);
  return true;
}
void Wait(Event& event) {
  RL_ASSERT(event.created($));
  while (event.word.load(Order(acquire, event_wait), $) == kUnset) SleepWhile(event.word, kUnset);
}

// posix.cpp Pause: gives up the time slice, or in later rounds sleeps a moment; a yield here.
void Pause(unsigned) { rl::yield(1, $); }

// posix.cpp ProcessId: every thread here is in the one process, the parent; a child's thread
// (in a fork handler of the host's) is alone in its process and not modelled.
std::uint64_t ProcessId() { return 1; }

// linux.cpp ForgetInChildren: madvise, under the kernel's lock.
void ForgetInChildren() {
  world->kernelLock.lock($);
  world->pageMarked.store(true, relaxed, $);
  world->kernelLock.unlock($);
}

// posix.cpp OnFork: pthread_atfork, under the C library's lock, which a fork holds across its
// handlers where the C library does that (musl, glibc before 2.36).
void OnFork() {
  world->atForkLock.lock($);
  world->registrations.store(world->registrations.load(relaxed, $) + 1, relaxed, $);
  world->atForkLock.unlock($);
}

// posix.cpp KeepLoaded: its dlopen changes nothing that another thread of the component reads,
// and a thread that finds keptLoaded set goes on without waiting for it, so keptLoaded's
// order is relied on by nothing here.
void KeepLoaded() {}

void RunInitialisationThread();
void* RunThread(void*) {
  RunInitialisationThread();
  return nullptr;
}

// posix.cpp StartThread
int StartThread() {
  world->initialisationThread.start(RunThread, nullptr);
  return 0;
}

// ---- runtime.cpp and uuid.cpp ------------------------------------------------------------

// runtime.cpp Allocate, in cells: returns the region's offset + 1 of a block of size bytes,
// or 0 for a block of the C heap.
std::size_t Allocate(std::size_t size, std::size_t alignment) {
  std::size_t used = world->regionUsed.load(relaxed, $);
  for (;;) {
    const std::size_t start = (used + alignment - 1) & ~(alignment - 1);
    if (start + size > kRegionSize) break;
    if (mutant == region_store) {
      world->regionUsed.store(start + size, relaxed, $);
      return start + 1;
    }
    if (world->regionUsed.compare_exchange_weak(used, start + size, relaxed, $)) return start + 1;
  }
  return 0;  // std::malloc
}

// Writes every cell of an allocated block, as a constructor does.
void Fill(std::size_t block, std::size_t size, std::uint32_t value) {
  if (block == 0) return;
  for (std::size_t cell = (block - 1) / kCell; cell < (block - 1 + size) / kCell; ++cell) {
    world->region[cell]($) = value;
  }
}

// uuid.cpp init: randSource = NewXor64Source(...), an object of 8 bytes made in the region.
void init() {
  world->initRuns($) = world->initRuns($) + 1;
  const std::size_t source = Allocate(8, 8);
  Fill(source, 8, 0x5eed);
  world->randSource($) = source == 0 ? kRegionSize + 1 : source;
}

// runtime.cpp Start(here.runtime)
void RuntimeStart() { Create(world->here.printLock); }

// runtime.cpp RunInitializers
void RunInitializers() { init(); }

// What Init promises its caller: init's products are there for it to use.
void UseInitsProducts() { RL_ASSERT(world->randSource($) != 0); }

// runtime.cpp Print(here.runtime, ...): the write under the print lock.
void Print() {
  Acquire(world->here.printLock);
  UseInitsProducts();
  world->writes($) = world->writes($) + 1;
  Release(world->here.printLock);
}

// ---- export.cpp ---------------------------------------------------------------------------

void Once(rl::atomic<std::uint32_t>& state, void (*create)()) {
  if (state.load(Order(acquire, once_load), $) == kDone) return;
  for (unsigned round = 0;; ++round) {
    std::uint32_t seen = kAbsent;
    if (state.compare_exchange_strong(seen, kRunning, Order(acquire, once_claim), $)) {
      create();
      std::uint32_t running = kRunning;
      if (state.compare_exchange_strong(running, kDone, Order(release, once_done), $, relaxed, $)) {
        return;
      }
      continue;
    }
    if (seen == kDone) return;
    Pause(round);
  }
}

void CreateReadinessObjects() {
  ProcessState& here = world->here;
  Create(here.runtimeReadyEvent);
  Create(here.gateEvent);
  Create(here.doneLock);
}

void EnsureReadinessObjects() { Once(world->here.objects, CreateReadinessObjects); }

void Signal(Event& event) { Set(event); }

void MarkRuntimeReady() {
  ProcessState& here = world->here;
  EnsureReadinessObjects();
  here.stage.store(kRuntimeReady, Order(release, runtime_ready_store), $);
  Acquire(here.doneLock);
  here.runtimeDone($) = true;
  Release(here.doneLock);
  Signal(here.runtimeReadyEvent);
}

bool RuntimeDoneUnderLock() {
  ProcessState& here = world->here;
  Acquire(here.doneLock);
  const bool done = here.runtimeDone($);
  Release(here.doneLock);
  return done;
}

// Its acquire matters only in the child of a signal handler's fork, which is one thread.
bool StartedOver() { return world->here.stage.load(acquire, $) == kNotStarted; }

void WaitForRuntimeReady() {
  ProcessState& here = world->here;
  if (here.stage.load(Order(acquire, runtime_ready_load), $) >= kRuntimeReady) return;
  EnsureReadinessObjects();
  while (!StartedOver() && !RuntimeDoneUnderLock()) Wait(here.runtimeReadyEvent);
}

void OpenGate() {
  ProcessState& here = world->here;
  here.stage.store(kReady, Order(release, gate_store), $);
  Passed(kAfterGate);
  Signal(here.gateEvent);
}

void WaitForGate() {
  ProcessState& here = world->here;
  while (here.stage.load(Order(acquire, gate_load), $) != kReady && !StartedOver()) {
    Wait(here.gateEvent);
  }
}

void TakeLastStep() {
  if (world->here.stage.load(relaxed, $) == kReady) return;
  if (!world->initialised.load(relaxed, $)) {
    RunInitializers();
    world->initialised.store(true, Order(release, initialised_store), $);
    Passed(kAfterInitialised);
  }
  OpenGate();
}

void InitialiseComponent() {
  world->initialiseComponentCalls($) = world->initialiseComponentCalls($) + 1;
  RuntimeStart();
  MarkRuntimeReady();
  HoldOffForks(world->here.lastStepGuard);
  TakeLastStep();
  AllowForks(world->here.lastStepGuard);
}

bool Claim(Initialiser who) {
  int nobody = kNobody;
  return world->here.initialiser.compare_exchange_strong(nobody, who, relaxed, $);
}

void RunInitialisationThread() {
  if (Claim(kTheThread)) InitialiseComponent();
}

void PrepareFork() {
  HoldOffForks(world->here.lastStepGuard);
  world->forkingProcess.store(ProcessId(), relaxed, $);
  world->forking.store(true, Order(release, forking_store), $);
}

void AfterForkInParent() {
  world->forking.store(false, relaxed, $);
  AllowForks(world->here.lastStepGuard);
}

// AfterForkInChild runs in the child alone, as does the forgetting below once it finds itself
// in a child: in the parent it only reads forking and returns.
void ForgetIfInChildBeforeItsForkHandler() {
  if (!world->forking.load(Order(acquire, forking_load), $) ||
      ProcessId() == world->forkingProcess.load(relaxed, $)) {
    return;
  }
  // Never in the parent: a thread that finds a fork under way finds the id that the fork's
  // prepare handler stored before it, the parent's own.
  RL_ASSERT(false);
}

void SetUpProcess() {
  const int phase = world->setUpPhase.load(Order(acquire, set_up_load), $);
  if (phase == kSetUp) return;
  world->setUpPhase.store(kRegistering, relaxed, $);
  KeepLoaded();
  OnFork();
  world->setUpPhase.store(kSetUp, Order(release, set_up_store), $);
  Passed(kAfterSetUp);
}

// The harness's check where a thread trusts forgottenInChildren: the page is marked before the
// thread writes the state.
void CheckPageMarked() { RL_ASSERT(world->pageMarked.load(relaxed, $)); }

void ForgetInChildrenOnce() {
  if (!world->forgottenInChildren.load(Order(acquire, forgotten_load), $)) {
    ForgetInChildren();
    world->forgottenInChildren.store(true, Order(release, forgotten_store), $);
  }
  CheckPageMarked();
}

// platform.h ForkHandlersMayRegister: false where the C library holds its lock on the fork
// handlers across a fork, which the configuration says.
bool ForkHandlersMayRegister();

void Start() {
  ProcessState& here = world->here;
  // Its acquire matters only in a child: in a process the waits that follow load stage again.
  if (here.stage.load(acquire, $) != kNotStarted) return;
  ForgetInChildrenOnce();
  if (!world->keptLoaded.exchange(true, acq_rel, $)) KeepLoaded();
  if (ForkHandlersMayRegister()) Once(here.setUp, SetUpProcess);
  int expected = kNotStarted;
  if (!here.stage.compare_exchange_strong(expected, kStarting, acq_rel, $)) return;
  if (world->initialised.load(Order(acquire, initialised_load), $) && Claim(kTheCaller)) {
    InitialiseComponent();
    return;
  }
  StartThread();
}

// StartUp, the component's start-up routine (SetUpFromStartUp where only it registers).
void StartUp() {
  if (!ForkHandlersMayRegister()) {
    ForgetInChildrenOnce();
    Once(world->here.setUp, SetUpProcess);
  }
  Start();
}

bool WaitUntilReady() {
  ProcessState& here = world->here;
  do {
    ForgetIfInChildBeforeItsForkHandler();
    Start();
    // HoldsLoaderLock and ProcessIsExiting: false on POSIX.
    WaitForRuntimeReady();
    if (CallerHoldsForksOff(here.lastStepGuard)) TakeLastStep();
    WaitForGate();
  } while (here.stage.load(Order(acquire, gate_load), $) != kReady);
  return true;
}

// Init, from export.h
void Init() {
  if ((world->here.stage.load(Order(acquire, init_load), $) != kReady ||
       world->forking.load(relaxed, $)) &&
      !WaitUntilReady()) {
    return;
  }
  Print();
}

// ---- fork --------------------------------------------------------------------------------

// What the child of a fork made at this moment reads of the history, with the code's own
// loads, and what it then trusts without doing it again: its page reads zero, so its Start
// goes on to SetUpProcess (under a fresh Once) and to the load of initialised.
void ChildTrustsTheHistory() {
  if (world->setUpPhase.load(Order(acquire, set_up_load), $) == kSetUp) {
    // SetUpProcess returns at once: the handlers' registration must be in the copy.
    RL_ASSERT(world->registrations.load(relaxed, $) > 0);
  }
  if (world->initialised.load(Order(acquire, initialised_load), $)) {
    // TakeLastStep skips init, and the child's Init calls use what the parent's init made.
    UseInitsProducts();
  }
}

// fork() with the handlers registered when it begins: PrepareFork once for each registration,
// the copy, then AfterForkInParent as often; the parent goes on. hostPrepareInit: the host's
// prepare handler, run after the component's, calls Init holding the guard.
// Where the C library holds its lock on the handlers across them, the fork holds it from the
// first prepare handler to the last parent handler; with the host's own prepare handler, it
// runs one before the component has registered its own too.
void ForkWithHandlers(bool hostPrepareInit) {
  const bool locked = !ForkHandlersMayRegister();
  if (locked) world->atForkLock.lock($);
  const int handlers = world->registrations.load(relaxed, $);
  for (int i = 0; i < handlers; ++i) PrepareFork();
  if (hostPrepareInit) Init();
  ChildTrustsTheHistory();
  for (int i = 0; i < handlers; ++i) AfterForkInParent();
  if (locked) world->atForkLock.unlock($);
}

// A fork that runs no handler (_Fork, or one that began before they were registered): the
// copy, at whatever moment this is, with no lock held; the parent goes on as if there had been
// no fork.
void ForkWithoutHandlers() { ChildTrustsTheHistory(); }

// ---- The cases -----------------------------------------------------------------------------

// What a host thread does, in order. kLater: the next step comes at a moment Relacy chooses
// (AtSomeMoment), which a thread may wait for only where another thread starts the component.
enum Step { kEnd, kStartUp, kInit, kFork, kForkNoHandlers, kForkPrepareInit, kLater };

struct Configuration {
  const char* name;
  const char* what;
  int hosts;         // host threads, besides the initialisation thread
  Step steps[2][8];  // each host thread's steps
  int iterations;
  bool forkLockHeld;  // the C library holds its lock on the fork handlers across a fork
};

// The Spin model's configurations (check-model), with its thread counts: the main thread runs
// the start-up routine (kStartUp) and may call Init after it as the later caller; an early
// caller calls Init whenever Relacy runs it, before the start-up routine or after; the
// initialisation thread is the one Start creates. Each fork comes where the Spin model lets
// the host thread fork, before or after its Init, and at any moment of the other threads.
const Configuration kConfigurations[] = {
    {"early-callers",
     "two early callers and the initialisation thread; a fork that runs no handler",
     2,
     {{kLater, kForkNoHandlers, kInit}, {kInit}},
     200000,
     false},
    {"start-up",
     "the start-up routine, an early caller and the initialisation thread; one fork of each kind",
     2,
     {{kStartUp, kLater, kFork}, {kLater, kForkNoHandlers, kLater, kInit}},
     200000,
     false},
    {"later-caller",
     "the start-up routine then a later caller, an early caller and the initialisation thread; one "
     "fork of each kind",
     2,
     {{kStartUp, kLater, kForkNoHandlers, kLater, kInit}, {kInit, kLater, kFork}},
     200000,
     false},
    {"two-forks",
     "the start-up routine then a later caller and the initialisation thread; forks of each kind "
     "before the call and after it",
     1,
     {{kStartUp, kLater, kForkNoHandlers, kFork, kLater, kInit, kForkNoHandlers}},
     200000,
     false},
    {"host-prepare",
     "the start-up routine, an early caller and the initialisation thread; a fork whose prepare "
     "phase calls Init after the component's handler",
     2,
     {{kStartUp, kLater, kForkPrepareInit}, {kInit}},
     200000,
     false},
    {"fork-lock",
     "the start-up routine, an early caller and the initialisation thread; forks whose prepare "
     "phase calls Init, before the component's handlers are registered too, where the C library "
     "holds its lock on the handlers across them",
     2,
     {{kStartUp, kLater, kForkPrepareInit}, {kForkPrepareInit, kLater, kFork}},
     200000,
     true},
};

const Configuration* configuration;

bool ForkHandlersMayRegister() { return !configuration->forkLockHeld; }

void ZeroLock(WordLock& l) {
  l.word.store(0, relaxed, $);
  l.owner.store(0, relaxed, $);
  l.depth($) = 0;
}

// Everything as the process starts: zero, constant-initialised.
void ZeroWorld(World& w) {
  ProcessState& here = w.here;
  here.stage.store(kNotStarted, relaxed, $);
  here.initialiser.store(kNobody, relaxed, $);
  here.setUp.store(kAbsent, relaxed, $);
  here.objects.store(kAbsent, relaxed, $);
  here.runtimeDone($) = false;
  here.runtimeReadyEvent.created($) = false;
  here.runtimeReadyEvent.word.store(kForgotten, relaxed, $);
  here.gateEvent.created($) = false;
  here.gateEvent.word.store(kForgotten, relaxed, $);
  here.doneLock.created($) = false;
  ZeroLock(here.doneLock.lock);
  ZeroLock(here.lastStepGuard);
  w.forgottenInChildren.store(false, relaxed, $);
  w.keptLoaded.store(false, relaxed, $);
  w.forking.store(false, relaxed, $);
  w.forkingProcess.store(0, relaxed, $);
  w.setUpPhase.store(kNothingSetUp, relaxed, $);
  w.initialised.store(false, relaxed, $);
  here.printLock.created($) = false;
  ZeroLock(here.printLock.lock);
  for (auto& cell : w.region) cell($) = 0;
  w.regionUsed.store(0, relaxed, $);
  w.randSource($) = 0;
  w.pageMarked.store(false, relaxed, $);
  w.registrations.store(0, relaxed, $);
  w.initialiseComponentCalls($) = 0;
  w.initRuns($) = 0;
  w.writes($) = 0;
  for (auto& moment : w.passed) moment.store(false, relaxed, $);
}

template <int kHosts>
struct LifeCycle : rl::test_suite<LifeCycle<kHosts>, kHosts> {
  static const rl::thread_id_t dynamic_thread_count = 1;
  World w;

  void before() {
    world = &w;
    ZeroWorld(w);
  }

  void thread(unsigned host) {
    for (Step step : configuration->steps[host]) {
      switch (step) {
        case kEnd:
          return;
        case kStartUp:
          StartUp();
          break;
        case kInit:
          Init();
          break;
        case kFork:
          ForkWithHandlers(false);
          break;
        case kForkNoHandlers:
          ForkWithoutHandlers();
          break;
        case kForkPrepareInit:
          ForkWithHandlers(true);
          break;
        case kLater:
          AtSomeMoment();
          break;
      }
    }
  }

  // Once every thread has ended: the component is ready, made ready once, init run once, and
  // every Init wrote.
  void after() {
    RL_ASSERT(w.here.stage.load(relaxed, $) == kReady);
    RL_ASSERT(w.initialiseComponentCalls($) == 1);
    RL_ASSERT(w.initRuns($) == 1);
    int calls = 0;
    for (int host = 0; host < kHosts; ++host) {
      for (Step step : configuration->steps[host])
        calls += step == kInit || step == kForkPrepareInit;
    }
    RL_ASSERT(w.writes($) == calls);
  }
};

// The word lock alone: three threads take the print lock, the first and the last twice over
// (it is recursive), and each adds to a count that only the lock guards. The fork guard's
// holder check: only the thread that holds the guard finds itself holding it.
struct WordLockCase : rl::test_suite<WordLockCase, 3> {
  World w;
  rl::var<int> count;
  void before() {
    world = &w;
    ZeroWorld(w);
    Create(w.here.printLock);
    count($) = 0;
  }
  void thread(unsigned index) {
    const bool twice = index != 1;
    Acquire(w.here.printLock);
    if (twice) Acquire(w.here.printLock);
    count($) = count($) + 1;
    if (twice) Release(w.here.printLock);
    Release(w.here.printLock);
    HoldOffForks(w.here.lastStepGuard);
    RL_ASSERT(CallerHoldsForksOff(w.here.lastStepGuard));
    AllowForks(w.here.lastStepGuard);
    RL_ASSERT(!CallerHoldsForksOff(w.here.lastStepGuard));
  }
  void after() { RL_ASSERT(count($) == 3); }
};

// The event alone: one thread makes an object and sets the event, two wait for it and use the
// object. Where the component waits on an event it looks again at what the event stands for
// (the done flag under its lock, the stage) with orders of their own, so there the event's
// orders are not what it relies on; this is the event's own promise, a manual-reset event's:
// what the setter did before Set, a waiter sees once Wait returns.
struct EventCase : rl::test_suite<EventCase, 3> {
  World w;
  rl::var<int> object;
  void before() {
    world = &w;
    ZeroWorld(w);
    Create(w.here.gateEvent);
    object($) = 0;
  }
  void thread(unsigned index) {
    if (index == 0) {
      object($) = 42;
      Set(w.here.gateEvent);
    } else {
      Wait(w.here.gateEvent);
      RL_ASSERT(object($) == 42);
    }
  }
};

// The allocator's region alone: two threads allocate at once, more than the region holds, and
// each writes its blocks; a block given to both is written by both.
struct RegionCase : rl::test_suite<RegionCase, 2> {
  World w;
  void before() {
    world = &w;
    ZeroWorld(w);
  }
  void thread(unsigned index) {
    const std::size_t sizes[] = {8, 16, 24};
    for (std::size_t size : sizes) Fill(Allocate(size, 8), size, index + 1);
  }
};

struct Primitive {
  const char* name;
  const char* what;
  bool (*run)(rl::test_params&);
  int iterations;
};

template <typename Case>
bool Run(rl::test_params& params) {
  return rl::simulate<Case>(params);
}

bool RunLifeCycle(rl::test_params& params) {
  return configuration->hosts == 1 ? rl::simulate<LifeCycle<1>>(params)
                                   : rl::simulate<LifeCycle<2>>(params);
}

const Primitive kPrimitives[] = {
    {"word-lock", "three threads on the recursive word lock and the fork guard", Run<WordLockCase>,
     100000},
    {"event", "a thread sets the futex event, two wait for it", Run<EventCase>, 100000},
    {"region", "two threads allocate from the region at once", Run<RegionCase>, 100000},
};

// The line of Relacy's report that says what failed and where.
std::string Reason(const std::string& report, rl::test_result_e result) {
  const std::string what = rl::test_result_str(result);
  std::istringstream lines(report);
  std::string line;
  while (std::getline(lines, line)) {
    const auto at = line.find(what);
    if (at != std::string::npos && line.find(", in ") != std::string::npos) {
      std::string where = line.substr(line.find(", in ", at) + 5);
      return what + " in " + where;
    }
  }
  return what;
}

// A mutant's name on the command line: its identifier with hyphens, as the runner writes it.
std::string CommandLineName(const char* identifier) {
  std::string name = identifier;
  for (char& c : name) c = c == '_' ? '-' : c;
  return name;
}

int Usage() {
  std::fprintf(stderr, "usage: memory_order CASE [MUTANT [ITERATIONS]]\n\ncases:\n");
  for (const auto& c : kConfigurations) std::fprintf(stderr, "  %-14s %s\n", c.name, c.what);
  for (const auto& p : kPrimitives) std::fprintf(stderr, "  %-14s %s\n", p.name, p.what);
  std::fprintf(stderr, "\nmutants, each the access it makes relaxed:\n");
  for (const auto& m : kMutantNames) {
    std::fprintf(stderr, "  %-20s %s\n", CommandLineName(m.name).c_str(), m.what);
  }
  return 2;
}

}  // namespace

// memory_order CASE [MUTANT [ITERATIONS]]: runs the case, with the mutant if one is named, and
// prints one line: "passed: N iterations" or "failed: what Relacy found, and where". Exits 0 if
// it passed, 1 if it failed, 2 on a wrong command line.
int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) return Usage();
  bool (*run)(rl::test_params&) = nullptr;
  int iterations = 0;
  for (const auto& c : kConfigurations) {
    if (std::strcmp(argv[1], c.name) == 0) {
      configuration = &c;
      run = RunLifeCycle;
      iterations = c.iterations;
    }
  }
  for (const auto& p : kPrimitives) {
    if (std::strcmp(argv[1], p.name) == 0) {
      run = p.run;
      iterations = p.iterations;
    }
  }
  if (run == nullptr) return Usage();
  if (argc >= 3) {
    bool known = false;
    for (std::size_t m = 0; m < sizeof kMutantNames / sizeof kMutantNames[0]; ++m) {
      if (CommandLineName(kMutantNames[m].name) == argv[2]) {
        mutant = static_cast<Mutant>(m);
        known = true;
      }
    }
    if (!known) return Usage();
  }
  if (argc == 4) iterations = std::atoi(argv[3]);

  // Relacy writes its report while its own allocator is in place, which a string stream's
  // growing buffer does not survive: it goes to a file, read back once the run is over.
  char path[] = "/tmp/memory_order.XXXXXX";
  const int file = mkstemp(path);
  if (file < 0) return 2;
  close(file);
  std::ofstream out(path);
  rl::test_params params;
  params.iteration_count = iterations;
  params.output_stream = &out;
  params.progress_stream = &out;
  const bool passed = run(params);
  out.close();
  std::ifstream in(path);
  const std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(path);
  if (passed) {
    std::printf("passed: %d iterations\n", iterations);
    return 0;
  }
  std::printf("failed: %s, at iteration %llu\n", Reason(report, params.test_result).c_str(),
              static_cast<unsigned long long>(params.stop_iteration));
  if (std::getenv("MEMORY_ORDER_REPORT") != nullptr) std::fputs(report.c_str(), stderr);
  return 1;
}
