// SPDX-License-Identifier: MIT
// The memory-order check: the component's core (export/core/) compiled over Relacy's atomics
// and variables (atomics.h), run by Relacy's scheduler under the C++ memory model. Relacy
// reports a data race on any plain field that two threads reach with no happens-before between
// them, and the cases below assert what the component promises. The Spin model checks the
// algorithm in every interleaving; this checks that the core's memory orders are enough for it.
//
// Written here, as stand-ins, is only what the kernel and the C library do:
// - A futex sleep and wake (SleepWhile, Wake): Relacy's own futex, which compares the word and
//   parks the thread in one step, which a wake ends, or now and then nothing (atomics.h).
//   A wake that is lost leaves a thread parked for ever, which Relacy reports as a deadlock;
//   the core looks at the word again with its own order, as it must since a futex wait may
//   return early. Pause yields.
// - pthread_create (StartThread): a Relacy thread, which the creation orders after everything
//   the creating thread did before, as pthread_create does.
// - placement new of a lock or an event (Create): relaxed stores of their first values, and a
//   plain field that every later use reads, so that a use not ordered after the creation is a
//   data race.
// - fork, which Relacy cannot make: a step of a host thread, at whatever moment the scheduler
//   puts it, at which the child would copy memory. The child has that thread alone and its
//   state page zeroed, so what can go wrong is what the copy holds of the history, which the
//   child trusts without doing the work again; the fork step reads it with the core's own loads
//   (ForkHandlersRegistered, InitHasRun) and checks that what they promise is there. A fork
//   that runs the handlers does it between PrepareFork and AfterForkInParent; one that runs
//   none (_Fork, or a fork that began before the handlers were registered) does it with no
//   lock at all. A signal handler's fork leaves the child one thread: it is the Spin model's.
// - madvise and pthread_atfork (ForgetInChildren, OnFork): an atomic set under a Relacy mutex
//   that stands for the kernel's or the C library's lock; what relies on the call checks that
//   it sees the mark.
// - Windows' loader lock (NewThreadsNeedTheLoaderLock): true in the Windows configuration, where
//   a caller that finds the initialisation unclaimed runs it on its own thread while the thread
//   may claim it at the same moment; false elsewhere, as on POSIX. Exit (ProcessIsExiting) is
//   false.
//
// check CASE                 runs one case: "passed: N iterations" or "failed: what, where"
// check --mutant F:L:S:ORDER runs every case with the access in file F at line L, argument S
//                            (0, or 1 for a compare-and-swap's order on failure), taking ORDER:
//                            "rejected in CASE: ..." (exit 0) or "not rejected" (exit 1)
// Exit 2 on a wrong command line, or a mutant that no access of any case matched.
// The standard headers first, since Relacy's own (atomics.h) defines names that some of them
// use.
// clang-format off
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <sstream>
#include <string>
#include <utility>

#include "atomics.h"

#include "core/futex_event.h"
#include "core/life_cycle.h"
#include "core/region.h"
#include "core/word_lock.h"
// clang-format on

namespace check {
namespace {

namespace core = export_component::core;

constexpr std::memory_order relaxed = std::memory_order_relaxed;

// ---- The environment ----------------------------------------------------------------------

struct Memory {
  template <typename T>
  using Atomic = check::Atomic<T>;
  template <typename T>
  using Plain = check::Plain<T>;
  // A thread is its Relacy number + 1; 0 is nobody.
  using Thread = int;
  static Thread Self() { return static_cast<int>(rl::ctx().current_thread()) + 1; }
  static void SleepWhile(Atomic<std::uint32_t>& word, std::uint32_t expected) {
    ++sleeps;
    word.FutexWait(expected);
  }
  static void Wake(Atomic<std::uint32_t>& word, int sleepers) {
    ++wakes;
    word.FutexWake(sleepers);
  }
  // The futex calls of an iteration, made or begun, each counted as it is asked for: not
  // Relacy's variables, since nothing of them is between threads.
  static inline int sleeps = 0;
  static inline int wakes = 0;
};

// The OS seam's objects as the Linux layer makes them, of the core's word lock and event.
struct Lock {
  Plain<bool> created;
  core::WordLock<Memory> lock;
};
struct Event {
  Plain<bool> created;
  core::FutexEvent<Memory> event;
};
struct Runtime {
  Lock printLock;
};

struct Env;
struct World;
World* world;

struct Env : Memory {
  using Lock = check::Lock;
  using Event = check::Event;
  using ForkGuard = core::WordLock<Memory>;  // a word lock that is never created
  using Runtime = check::Runtime;
  static constexpr std::size_t kStateAlignment = alignof(std::max_align_t);

  static core::ProcessState<Env>& Here();
  static core::History<Env>& Past();

  static void OpenRuntime(Runtime& runtime);
  static void RunInitialisers();
  static void Print(Runtime& runtime, const char*, std::size_t);
  static void Fatal(const char*) { RL_ASSERT(!"a fatal line"); }

  static void Create(Lock& lock) {
    CheckPageMarked();
    lock.created.set(true);
    lock.lock.word.store(0, relaxed);
    lock.lock.owner.store(0, relaxed);
    lock.lock.depth.set(0);
  }
  static bool Create(Event& event) {
    CheckPageMarked();
    event.created.set(true);
    event.event.word.store(core::kUnset, relaxed);
    return true;
  }
  static void Acquire(Lock& lock) {
    RL_ASSERT(lock.created.get());
    core::Acquire(lock.lock);
  }
  static void Release(Lock& lock) { core::Release(lock.lock); }
  static bool Set(Event& event) {
    RL_ASSERT(event.created.get());
    core::Set(event.event);
    return true;
  }
  static void Wait(Event& event) {
    RL_ASSERT(event.created.get());
    core::Wait(event.event);
  }
  static void HoldOffForks(ForkGuard& guard) { core::Acquire(guard); }
  static void AllowForks(ForkGuard& guard) { core::Release(guard); }
  // A thread that finds itself the holder reads the depth that only the holder touches, which
  // is a data race unless it really holds the guard.
  static bool CallerHoldsForksOff(ForkGuard& guard) {
    const bool held = core::HeldByCaller(guard);
    if (held) RL_ASSERT(guard.depth.get() > 0);
    return held;
  }
  static int StartThread(void (*entry)());
  static void Pause(unsigned) { rl::yield(1, $); }
  // Every thread here is in the one process, the parent; a child's thread (in a fork handler
  // of the host's) is alone in its process and not modelled.
  static std::uint64_t ProcessId() { return 1; }
  static void ForgetInChildren(void*, std::size_t);
  // Its dlopen changes nothing that another thread of the component reads.
  static void KeepLoaded() {}
  static bool NewThreadsNeedTheLoaderLock();
  static bool ProcessIsExiting() { return false; }
  static void OnFork(void (*)(), void (*)(), void (*)());
  static bool ForkHandlersMayRegister();

  // Where the state is first written: its page must be marked for the wipe by then.
  static void CheckPageMarked();
};

using Core = core::LifeCycle<Env>;

struct World {
  core::ProcessState<Env> here;
  core::History<Env> past;

  // What the kernel and the C library keep.
  rl::mutex kernelLock;       // the kernel's lock of the memory map (madvise)
  Atomic<bool> pageMarked;    // MADV_WIPEONFORK on here's page
  rl::mutex atForkLock;       // the C library's lock of its fork handlers
  Atomic<int> registrations;  // pthread_atfork's entries
  rl::dyn_thread initialisationThread;

  // init's product, and what the check counts.
  Plain<int> randSource;
  Plain<int> initialisations;  // runs of the initialisation, each of which starts the run time
  Plain<int> initRuns;
  Plain<int> writes;  // Print's writes, under the print lock
};

core::ProcessState<Env>& Env::Here() { return world->here; }
core::History<Env>& Env::Past() { return world->past; }

void Env::CheckPageMarked() { RL_ASSERT(world->pageMarked.load(relaxed)); }

void Env::OpenRuntime(Runtime& runtime) {
  world->initialisations.set(world->initialisations.get() + 1);
  Create(runtime.printLock);
}

// init: makes the random source.
void Env::RunInitialisers() {
  world->initRuns.set(world->initRuns.get() + 1);
  world->randSource.set(0x5eed);
}

// What Init promises its caller: init's products are there for it to use.
void UseInitsProducts() { RL_ASSERT(world->randSource.get() == 0x5eed); }

void Env::Print(Runtime& runtime, const char*, std::size_t) {
  Acquire(runtime.printLock);
  UseInitsProducts();
  world->writes.set(world->writes.get() + 1);
  Release(runtime.printLock);
}

void* RunThread(void* entry) {
  reinterpret_cast<void (*)()>(entry)();
  return nullptr;
}

int Env::StartThread(void (*entry)()) {
  CheckPageMarked();
  world->initialisationThread.start(RunThread, reinterpret_cast<void*>(entry));
  return 0;
}

void Env::ForgetInChildren(void*, std::size_t) {
  world->kernelLock.lock($);
  world->pageMarked.store(true, relaxed);
  world->kernelLock.unlock($);
}

void Env::OnFork(void (*)(), void (*)(), void (*)()) {
  world->atForkLock.lock($);
  world->registrations.store(world->registrations.load(relaxed) + 1, relaxed);
  world->atForkLock.unlock($);
}

// ---- fork ---------------------------------------------------------------------------------

// What the child of a fork made at this moment reads of the history with the core's own
// loads, and then trusts without doing it again: its page reads zero, so its Start goes on to
// the registration's check and to the one of init.
void ChildTrustsTheHistory() {
  if (Core::ForkHandlersRegistered()) RL_ASSERT(world->registrations.load(relaxed) > 0);
  if (Core::InitHasRun()) UseInitsProducts();
}

// fork() with the handlers registered when it begins: PrepareFork once for each registration,
// the copy, then AfterForkInParent as often; the parent goes on. hostPrepareInit: the host's
// prepare handler, run after the component's, calls Init holding the guard. Where the C
// library holds its lock on the handlers across them, the fork holds it from the first prepare
// handler to the last parent handler.
void ForkWithHandlers(bool hostPrepareInit) {
  const bool locked = !Env::ForkHandlersMayRegister();
  if (locked) world->atForkLock.lock($);
  const int handlers = world->registrations.load(relaxed);
  for (int i = 0; i < handlers; ++i) Core::PrepareFork();
  if (hostPrepareInit) Core::Init();
  ChildTrustsTheHistory();
  // Only this thread or the child clears forking while the fork is under way: a thread of the
  // parent that took itself for the child would have cleared it.
  if (handlers > 0) RL_ASSERT(world->past.forking.load(relaxed));
  for (int i = 0; i < handlers; ++i) Core::AfterForkInParent();
  if (locked) world->atForkLock.unlock($);
}

// A fork that runs no handler: the copy, at whatever moment this is, with no lock held.
void ForkWithoutHandlers() { ChildTrustsTheHistory(); }

// ---- The cases ------------------------------------------------------------------------------

// What a host thread does, in order. kLater: the next step comes at a moment Relacy chooses
// (AtSomeMoment), which a thread may wait for only where another thread starts the component.
enum Step { kEnd, kStartUp, kInit, kFork, kForkNoHandlers, kForkPrepareInit, kLater };

struct Configuration {
  const char* name;
  const char* what;
  int hosts;          // host threads, besides the initialisation thread
  Step steps[2][8];   // each host thread's steps
  bool forkLockHeld;  // the C library holds its lock on the fork handlers across a fork
  bool windows;       // new threads need the loader lock; there is no fork
};

// The Spin model's configurations, with its thread counts: the main thread runs the start-up
// routine (kStartUp) and may call Init after it; an early caller calls Init whenever Relacy
// runs it, before the start-up routine or after; the initialisation thread is the one Start
// creates. Each fork comes before or after a host thread's Init, at any moment of the others.
const Configuration kConfigurations[] = {
    {"early-callers",
     "two early callers and the initialisation thread; a fork that runs no handler",
     2,
     {{kLater, kForkNoHandlers, kInit}, {kInit}},
     false,
     false},
    {"start-up",
     "the start-up routine, an early caller and the initialisation thread; one fork of each kind",
     2,
     {{kStartUp, kLater, kFork}, {kLater, kForkNoHandlers, kLater, kInit}},
     false,
     false},
    {"later-caller",
     "the start-up routine then a later caller, an early caller and the initialisation thread; one "
     "fork of each kind",
     2,
     {{kStartUp, kLater, kForkNoHandlers, kLater, kInit}, {kInit, kLater, kFork}},
     false,
     false},
    {"two-forks",
     "the start-up routine then a later caller and the initialisation thread; forks of each kind "
     "before the call and after it",
     1,
     {{kStartUp, kLater, kForkNoHandlers, kFork, kLater, kInit, kForkNoHandlers}},
     false,
     false},
    {"host-prepare",
     "the start-up routine, an early caller and the initialisation thread; a fork whose prepare "
     "phase calls Init after the component's handler",
     2,
     {{kStartUp, kLater, kForkPrepareInit}, {kInit}},
     false,
     false},
    {"fork-lock",
     "the start-up routine, an early caller and the initialisation thread; forks whose prepare "
     "phase calls Init, before the component's handlers are registered too, where the C library "
     "holds its lock on the handlers across them",
     2,
     {{kStartUp, kLater, kForkPrepareInit}, {kForkPrepareInit, kLater, kFork}},
     true,
     false},
    {"windows",
     "Windows: the start-up routine then a later caller, an early caller that calls Init twice, "
     "and the initialisation thread; a caller that finds the initialisation unclaimed runs it",
     2,
     {{kStartUp, kLater, kInit}, {kInit, kLater, kInit}},
     false,
     true},
};
constexpr int kLifeCycleIterations = 200000;

const Configuration* configuration;

bool Env::ForkHandlersMayRegister() { return !configuration->forkLockHeld; }
bool Env::NewThreadsNeedTheLoaderLock() { return configuration->windows; }

// Lets the host thread's next step come at a moment Relacy chooses: at once, or once the fork
// handlers are registered, once init has run, or once the gate is open. The loads are relaxed
// and order nothing: they only let the step come after that point as often as before it, where
// Relacy's random schedule would seldom let the initialisation run so far ahead.
void AtSomeMoment() {
  switch (rl::rand(4)) {
    case 0:
      return;
    case 1:
      while (world->past.registration.load(relaxed) != core::kRegistered) rl::yield(1, $);
      return;
    case 2:
      while (!world->past.initHasRun.load(relaxed)) rl::yield(1, $);
      return;
    default:
      while (world->here.stage.load(relaxed) != core::kReady) rl::yield(1, $);
      return;
  }
}

template <int kHosts>
struct LifeCycle : rl::test_suite<LifeCycle<kHosts>, kHosts> {
  static const rl::thread_id_t dynamic_thread_count = 1;
  World w;

  void before() { world = &w; }

  void thread(unsigned host) {
    for (Step step : configuration->steps[host]) {
      switch (step) {
        case kEnd:
          return;
        case kStartUp:
          Core::StartUpRoutine();
          break;
        case kInit:
          Core::Init();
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

  // Once every thread has ended: the component is ready, initialised once, init run once, and
  // every Init wrote.
  void after() {
    RL_ASSERT(w.here.stage.load(relaxed) == core::kReady);
    RL_ASSERT(w.initialisations.get() == 1);
    RL_ASSERT(w.initRuns.get() == 1);
    int calls = 0;
    for (int host = 0; host < kHosts; ++host) {
      for (Step step : configuration->steps[host])
        calls += step == kInit || step == kForkPrepareInit;
    }
    RL_ASSERT(w.writes.get() == calls);
  }
};

// A primitive's case: its world, whose page is marked for the wipe already, as the life cycle
// marks it before it makes a lock or an event.
World& EnterAlone(World& w) {
  world = &w;
  w.pageMarked.store(true, relaxed);
  return w;
}

// The word lock alone: three threads take a lock, the first and the last twice over (it is
// recursive), and each adds to a count that only the lock guards; every one gets it (a lost
// wake is a deadlock here). The fork guard's holder check: only the thread that holds the guard
// finds itself holding it.
struct WordLockCase : rl::test_suite<WordLockCase, 3> {
  World w;
  Plain<int> count;
  void before() { Env::Create(EnterAlone(w).here.runtime.printLock); }
  void thread(unsigned index) {
    Lock& lock = w.here.runtime.printLock;
    const bool twice = index != 1;
    Env::Acquire(lock);
    if (twice) Env::Acquire(lock);
    count.set(count.get() + 1);
    if (twice) Env::Release(lock);
    Env::Release(lock);
    Env::HoldOffForks(w.here.lastStepGuard);
    RL_ASSERT(Env::CallerHoldsForksOff(w.here.lastStepGuard));
    Env::AllowForks(w.here.lastStepGuard);
    RL_ASSERT(!Env::CallerHoldsForksOff(w.here.lastStepGuard));
  }
  void after() { RL_ASSERT(count.get() == 3); }
};

// The event alone: one thread makes an object and sets the event, two wait for it and use the
// object, each coming before the Set, as it runs or after it. Where the life cycle waits on an
// event it looks again at what the event stands for, with orders of its own; this is the
// event's own promise, a manual-reset event's: what the setter did before Set, a waiter sees
// once Wait returns. Every waiter returns, whether it slept or not (a lost wake is a deadlock
// here), and Set wakes only where a waiter went to sleep: an event that nobody waits on is set
// without a system call.
struct EventCase : rl::test_suite<EventCase, 3> {
  World w;
  Plain<int> object;
  void before() {
    Env::Create(EnterAlone(w).here.gateEvent);
    Env::sleeps = Env::wakes = 0;
  }
  void thread(unsigned index) {
    if (index == 0) {
      object.set(42);
      Env::Set(w.here.gateEvent);
    } else {
      Env::Wait(w.here.gateEvent);
      RL_ASSERT(object.get() == 42);
    }
  }
  void after() { RL_ASSERT(Env::wakes == 0 || Env::sleeps > 0); }
};

// The allocator's region alone: two threads take blocks at once, more than the region holds,
// and each writes the cells of its blocks; a block given to both is written by both, a data
// race.
struct RegionCase : rl::test_suite<RegionCase, 2> {
  static constexpr std::size_t kSize = 64;
  static constexpr std::size_t kCell = 8;
  Atomic<std::size_t> used;
  Plain<unsigned> cells[kSize / kCell];
  void thread(unsigned index) {
    for (const std::size_t size : {8, 16, 24}) {
      std::size_t start;
      if (!core::TakeFromRegion<Memory>(used, size, kCell, kSize, start)) continue;
      for (std::size_t cell = start / kCell; cell < (start + size) / kCell; ++cell) {
        cells[cell].set(index + 1);
      }
    }
  }
};

struct Case {
  const char* name;
  const char* what;
  bool (*run)(rl::test_params&);
  int iterations;
  const Configuration* configuration;
};

template <typename Test>
bool Simulate(rl::test_params& params) {
  return rl::simulate<Test>(params);
}

bool SimulateLifeCycle(rl::test_params& params) {
  return configuration->hosts == 1 ? rl::simulate<LifeCycle<1>>(params)
                                   : rl::simulate<LifeCycle<2>>(params);
}

// The primitives first: a mutant of theirs is rejected there at once.
const Case kCases[] = {
    {"word-lock", "three threads on the recursive word lock and the fork guard",
     Simulate<WordLockCase>, 100000, nullptr},
    {"event", "a thread sets the futex event, two wait for it", Simulate<EventCase>, 100000,
     nullptr},
    {"region", "two threads take blocks from the allocator's region at once", Simulate<RegionCase>,
     100000, nullptr},
#define LIFE_CYCLE(index)                                                        \
  {                                                                              \
    kConfigurations[index].name, kConfigurations[index].what, SimulateLifeCycle, \
        kLifeCycleIterations, &kConfigurations[index]                            \
  }
    LIFE_CYCLE(0),
    LIFE_CYCLE(1),
    LIFE_CYCLE(2),
    LIFE_CYCLE(3),
    LIFE_CYCLE(4),
    LIFE_CYCLE(5),
    LIFE_CYCLE(6),
#undef LIFE_CYCLE
};
static_assert(sizeof kCases / sizeof kCases[0] ==
              3 + sizeof kConfigurations / sizeof kConfigurations[0]);

// The line of Relacy's report that says what failed and where.
std::string Reason(const std::string& report, rl::test_result_e result) {
  const std::string what = rl::test_result_str(result);
  std::istringstream lines(report);
  std::string line;
  while (std::getline(lines, line)) {
    const auto at = line.find(what);
    if (at != std::string::npos && line.find(", in ") != std::string::npos) {
      return what + " in " + line.substr(line.find(", in ", at) + 5);
    }
  }
  return what;
}

// Runs the case; returns whether it passed, and in reason what Relacy found if not.
bool Run(const Case& c, std::string& reason) {
  configuration = c.configuration;
  // Relacy writes its report while its own allocator is in place, which a string stream's
  // growing buffer does not survive: it goes to a file, read back once the run is over.
  char path[] = "/tmp/memory_order.XXXXXX";
  const int file = mkstemp(path);
  if (file < 0) std::abort();
  close(file);
  std::ofstream out(path);
  rl::test_params params;
  params.iteration_count = c.iterations;
  params.output_stream = &out;
  params.progress_stream = &out;
  const bool passed = c.run(params);
  out.close();
  std::ifstream in(path);
  const std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(path);
  if (!passed) {
    reason = Reason(report, params.test_result) + ", at iteration " +
             std::to_string(params.stop_iteration);
    if (std::getenv("MEMORY_ORDER_REPORT") != nullptr) std::fputs(report.c_str(), stderr);
  }
  return passed;
}

bool ParseOrder(const std::string& name, std::memory_order& order) {
  const std::pair<const char*, std::memory_order> orders[] = {
      {"relaxed", std::memory_order_relaxed},
      {"acquire", std::memory_order_acquire},
      {"release", std::memory_order_release},
      {"acq_rel", std::memory_order_acq_rel},
      {"seq_cst", std::memory_order_seq_cst}};
  for (const auto& [spelling, value] : orders) {
    if (name == spelling) {
      order = value;
      return true;
    }
  }
  return false;
}

// FILE:LINE:SLOT:ORDER
bool ParseMutant(const std::string& site, std::string& file) {
  std::istringstream fields(site);
  std::string line, slot, order;
  if (!std::getline(fields, file, ':') || !std::getline(fields, line, ':') ||
      !std::getline(fields, slot, ':') || !std::getline(fields, order) ||
      !ParseOrder(order, mutant.order)) {
    return false;
  }
  mutant.line = static_cast<unsigned>(std::strtoul(line.c_str(), nullptr, 10));
  mutant.slot = std::atoi(slot.c_str());
  mutant.file = file.c_str();
  return mutant.line != 0 && (mutant.slot == 0 || mutant.slot == 1);
}

int Usage() {
  std::fprintf(stderr, "usage: check CASE\n       check --mutant FILE:LINE:SLOT:ORDER\n\ncases:\n");
  for (const auto& c : kCases) std::fprintf(stderr, "  %-14s %s\n", c.name, c.what);
  return 2;
}

}  // namespace
}  // namespace check

int main(int argc, char** argv) {
  using namespace check;
  if (argc == 3 && std::string(argv[1]) == "--mutant") {
    std::string file;
    if (!ParseMutant(argv[2], file)) return Usage();
    for (const auto& c : kCases) {
      std::string reason;
      if (!Run(c, reason)) {
        std::printf("rejected in %s: %s\n", c.name, reason.c_str());
        return 0;
      }
    }
    if (!mutant.applied) {
      std::printf("never reached: no access of any case is at %s\n", argv[2]);
      return 2;
    }
    std::printf("not rejected: every case passed\n");
    return 1;
  }
  if (argc != 2) return Usage();
  for (const auto& c : kCases) {
    if (argv[1] != std::string(c.name)) continue;
    std::string reason;
    if (Run(c, reason)) {
      std::printf("passed: %d iterations\n", c.iterations);
      return 0;
    }
    std::printf("failed: %s\n", reason.c_str());
    return 1;
  }
  return Usage();
}
