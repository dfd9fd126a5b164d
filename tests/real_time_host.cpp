// SPDX-License-Identifier: MIT
// A real-time host: every thread SCHED_FIFO and on one CPU, where a thread runs until a thread of
// higher priority wants the CPU or it blocks itself; giving up the time slice (sched_yield)
// lets only threads of its own priority run. The main thread, which starts the component, and
// with it the initialisation thread, which inherits its scheduling, run at the lowest priority;
// two host threads of higher priorities call Init while main is in the middle of the
// component's set-up, and fork the moment their Init returns, while the initialisation thread
// may still be between opening the gate and allowing forks. Every wait of theirs for a thread
// of lower priority must let it have the CPU.
//
//   real_time_host [long-set-up] [fork-in-set-up] [refuse-wipe]
//     long-set-up     the set-up that the threads wait for takes some milliseconds of main's
//                     CPU: a wait that lets main run only for a while, then only yields, stalls
//     fork-in-set-up  the highest thread, let go, first forks, before any Init, while main is
//                     in the component's start-up routine; that child calls Init and exits
//     refuse-wipe     a seccomp filter, installed before every start-up routine, makes
//                     MADV_WIPEONFORK fail with EPERM, as some sandboxes do
//
// What makes the moment certain: the executable's earliest start-up routine pins the process
// to one CPU, makes main SCHED_FIFO, starts the two threads, which block at once on a
// semaphore, and puts a hardware breakpoint (perf_event_open, PERF_TYPE_BREAKPOINT with
// sigtrap, Linux 5.13) on main at the C library's registration of fork handlers, which the
// component makes inside its once-only set-up. Main's SIGTRAP handler posts the semaphore
// twice: each thread, of higher priority, takes the CPU from main there and then, inside the
// set-up, and calls Init. Nothing of main's priority runs meanwhile unless main blocks: the
// initialisation thread, if main has made it by then, has not run an instruction when the
// first thread forks in the set-up.
//
// Each child of a fork calls Init and exits. The exit status is the children's outcome
// (await_child.h): 0 once every child has returned from Init; 2 also for a set-up that failed
// or bad use; 77 where the system does not allow what the host needs (real-time scheduling,
// the breakpoint, or the filter). Standard error gets a something from each thread's Init,
// main's and each child's: five, six with fork-in-set-up. An alarm ends the host if it stalls.
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "await_child.h"
#include "before_start_up.h"
#include "breakpoint.h"
#include "export/export.h"
#include "seccomp_filter.h"

#ifdef __GLIBC__
// What glibc's pthread_atfork, linked into each object that calls it, calls in the C library:
// the one place where every object's registration passes.
extern "C" int __register_atfork(void (*prepare)(), void (*parent)(), void (*child)(),
                                 void* object);
#define REGISTRATION __register_atfork
#else
#define REGISTRATION pthread_atfork
#endif

namespace {

constexpr int kHostAlarmSeconds = 10;
constexpr int kSystemCannot = 77;
constexpr int kThreads = 2;
// The main thread's, which the initialisation thread inherits, and the two others', above it.
constexpr int kMainPriority = 1;
constexpr int kThreadPriorities[kThreads] = {3, 2};
// The long set-up's CPU time: many times what a waiter's first few sleeps would give main.
constexpr long kLongSetUpNanoseconds = 5'000'000;

struct Options {
  bool valid = false;
  bool longSetUp = false;
  bool forkInSetUp = false;
  bool refuseWipe = false;
};
Options options;

enum class SetUpResult { kFailed, kCannot, kDone };
SetUpResult setUp = SetUpResult::kFailed;

sem_t go;
std::atomic<int> breakpoint{-1};
pthread_t threads[kThreads];
// Each thread's child, and the child that the first thread forks in the set-up.
std::atomic<pid_t> children[kThreads + 1];

std::int64_t CpuTimeOfThisThread() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// On main, inside the set-up: the threads go, and a long set-up goes on, on main's CPU time, once
// they wait for it.
extern "C" void LetTheThreadsGo(int) {
  const int descriptor = breakpoint.exchange(-1);
  if (descriptor < 0) return;
  close(descriptor);
  for (int i = 0; i < kThreads; ++i) sem_post(&go);
  if (!options.longSetUp) return;
  const std::int64_t start = CpuTimeOfThisThread();
  while (CpuTimeOfThisThread() - start < kLongSetUpNanoseconds) {
  }
}

void ForkAndCallInit(std::atomic<pid_t>& slot) {
  const pid_t child = fork();
  if (child == 0) {
    alarm(kChildAlarmSeconds);
    Init();
    _exit(0);
  }
  slot.store(child < 0 ? -1 : child);
}

void* CallInitAndFork(void* index) {
  const auto i = reinterpret_cast<std::intptr_t>(index);
  while (sem_wait(&go) != 0) {
  }
  if (options.forkInSetUp && i == 0) ForkAndCallInit(children[kThreads]);
  Init();
  ForkAndCallInit(children[i]);
  return nullptr;
}

int BreakAtTheRegistration() {
  return BreakpointAt(reinterpret_cast<const void*>(&REGISTRATION));
}

bool OnOneCpu() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      return sched_setaffinity(0, sizeof one, &one) == 0;
    }
  }
  return false;
}

bool Parse(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "long-set-up") == 0) {
      options.longSetUp = true;
    } else if (std::strcmp(argv[i], "fork-in-set-up") == 0) {
      options.forkInSetUp = true;
    } else if (std::strcmp(argv[i], "refuse-wipe") == 0) {
      options.refuseWipe = true;
    } else {
      return false;
    }
  }
  return true;
}

// Before every other start-up routine, so that the component starts with all of this in place.
void SetUp(int argc, char** argv, char**) {
  alarm(kHostAlarmSeconds);
  options.valid = Parse(argc, argv);
  if (!options.valid) return;
  if (options.refuseWipe) {
    const seccomp_filter::Rule rules[] = {seccomp_filter::kRefuseWipeOnFork};
    if (seccomp_filter::Install(rules, 1) != 0 || seccomp_filter::TryWipeOnFork() != EPERM) {
      setUp = SetUpResult::kCannot;
      return;
    }
  }
  struct sigaction trap {};
  trap.sa_handler = LetTheThreadsGo;
  if (sigaction(SIGTRAP, &trap, nullptr) != 0 || sem_init(&go, 0, 0) != 0 || !OnOneCpu()) return;
  sched_param main{};
  main.sched_priority = kMainPriority;
  if (const int error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &main); error != 0) {
    setUp = error == EPERM ? SetUpResult::kCannot : SetUpResult::kFailed;
    return;
  }
  for (int i = 0; i < kThreads; ++i) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setinheritsched(&attributes, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attributes, SCHED_FIFO);
    sched_param priority{};
    priority.sched_priority = kThreadPriorities[i];
    pthread_attr_setschedparam(&attributes, &priority);
    const int error = pthread_create(&threads[i], &attributes, CallInitAndFork,
                                     reinterpret_cast<void*>(static_cast<std::intptr_t>(i)));
    pthread_attr_destroy(&attributes);
    if (error != 0) {
      for (int started = 0; started < i; ++started) sem_post(&go);  // so that they end
      setUp = error == EPERM ? SetUpResult::kCannot : SetUpResult::kFailed;
      return;
    }
  }
  // Each thread has run, on this CPU, above main, to its semaphore.
  const int descriptor = BreakAtTheRegistration();
  if (descriptor < 0) {
    for (int i = 0; i < kThreads; ++i) sem_post(&go);  // so that they end
    setUp = SetUpResult::kCannot;
    return;
  }
  breakpoint = descriptor;
  setUp = SetUpResult::kDone;
}
BEFORE_EVERY_START_UP_ROUTINE(SetUp);

}  // namespace

int main() {
  if (setUp != SetUpResult::kDone) {
    for (const pthread_t thread : threads) {
      if (thread != pthread_t{}) pthread_join(thread, nullptr);
    }
    return setUp == SetUpResult::kCannot ? kSystemCannot : kNoChild;
  }
  // The breakpoint was never met: the component registered nothing before main.
  if (breakpoint >= 0) return kNoChild;
  Init();
  int outcome = kChildReturned;
  for (const pthread_t thread : threads) pthread_join(thread, nullptr);
  for (int i = 0; i < kThreads + (options.forkInSetUp ? 1 : 0); ++i) {
    const int childOutcome = AwaitChild(children[i]);
    if (outcome == kChildReturned) outcome = childOutcome;
  }
  return outcome;
}
