// SPDX-License-Identifier: MIT
// A host whose threads wait in Init, before the component is ready, when a signal comes to one
// of them and its handler forks. In the child the handler returns, so the child's only thread
// goes back into the wait that the signal interrupted, on an event that no thread of the child
// will ever set; its Init must return all the same.
//
//   signal_fork_host FORK FLAGS WAIT [refuse-wipe]
//     FORK   fork; _Fork (glibc 2.34; before it the system call that _Fork makes), which runs
//            no fork handler; clone, the raw system call, of which the C library knows nothing
//     FLAGS  restart: the handler installed with SA_RESTART, so that the kernel resumes the
//            interrupted wait; interrupt: without, so that the wait returns EINTR
//     WAIT   run-time: the waiters wait for run-time readiness; gate: it has been marked, and
//            they wait at the gate
//     refuse-wipe  MADV_WIPEONFORK refused, as some sandboxes refuse it: the child's copy of
//            the component's state is zeroed only by the fork handler, if the fork runs it
//     hold-child  the child's own new initialisation thread is held at the same system call
//            as the parent's, and the child must not return from Init meanwhile: its thread is
//            seen asleep in the component's wait, and the child not ended, before it is let go
//
// What makes the waits certain: the host's start-up routine, before every other, installs a
// seccomp filter on the main thread, so that every thread created after it has it too, the
// initialisation thread that the component's start-up routine creates among them. The filter
// stops a thread in the kernel at a chosen system call, and a thread of the host's, which has no
// filter, lets every such call through at once but the initialisation thread's first, which
// main lets through at the end (for fork() before run-time readiness, as soon as the signal is
// sent, since that fork waits for the start): set_robust_list, which glibc makes as a thread starts
// (run-time). gate: main lets that one through once a thread of its own, the sleeper, is
// asleep on the run-time event, so that the thread's next stopped call is the wake that marks
// run-time readiness (futex, FUTEX_WAKE_PRIVATE for every waiter), which the event makes only
// for a waiter that sleeps; that call is kept instead, for main to let through at the end.
// Once the initialisation thread is stopped where it is to be, main starts the workers and sees
// each asleep on an event (all on the same one, or on another than the one woken) before it
// sends SIGUSR1 to one. The child's threads have the filter too, and the host's thread lets
// their calls through.
//
// Standard error gets one something from the child, one from each of the parent's workers and,
// waiting for the gate, one from the sleeper.
// The exit status is the child's outcome (await_child.h); 2 also for bad use or a set-up that
// failed; 77 where the system cannot stop a thread in a system call. An alarm ends the host if
// it hangs.
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "await_child.h"
#include "before_start_up.h"
#include "blocked_in.h"
#include "export/export.h"
#include "fork_without_handlers.h"
#include "seccomp_filter.h"

namespace {

constexpr int kWorkers = 4;
constexpr int kHostAlarmSeconds = 20;
constexpr int kSystemCannot = 77;

enum class WaitFor { kRunTime, kGate };

struct Options {
  bool valid = false;
  ForkBy forkBy = ForkBy::kFork;
  bool restart = false;
  WaitFor waitFor = WaitFor::kRunTime;
  bool refuseWipe = false;
  bool holdChild = false;
};
Options options;

pid_t hostProcess;

std::atomic<pid_t> child{0};  // -1 if the fork failed

extern "C" void ForkHere(int) {
  const int savedErrno = errno;
  const pid_t forked = Fork(options.forkBy);
  if (forked == 0) {
    alarm(kChildAlarmSeconds);
  } else {
    child.store(forked < 0 ? -1 : forked);
  }
  errno = savedErrno;
  // In the child: back into the interrupted wait.
}

pid_t ThisThread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The filter's listener; the initialisation thread's call that main lets through at the end,
// its first, or with gate the wake that comes next; and with gate that first call, which main
// lets through once the sleeper sleeps.
std::atomic<int> listener{-1};
seccomp_filter::StoppedCall stopped;
std::atomic<bool> stoppedOne{false};
seccomp_filter::StoppedCall started;
std::atomic<bool> startedOne{false};

// hold-child: the first call stopped in the child, which its new initialisation thread made.
seccomp_filter::StoppedCall childsCall;
std::atomic<bool> heldChildsCall{false};

// The process that the thread belongs to, or 0 if it has gone.
pid_t ProcessOf(pid_t thread) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(thread));
  FILE* const status = std::fopen(path, "re");
  if (status == nullptr) return 0;
  int process = 0;
  char line[128];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "Tgid: %d", &process) == 1) break;
  }
  std::fclose(status);
  return process;
}

// Keeps the first stopped call, for main to let through, and lets every other one through at
// once, for as long as the process runs; with hold-child it keeps the child's first too.
void* LetCallsThrough(void*) {
  while (listener < 0) sched_yield();
  seccomp_filter::StoppedCall call;
  // The initialisation thread's: the main thread's own go through, since its run time may make
  // the same call first (libstdc++'s start-up, built by some compilers, wakes a futex word).
  for (;;) {
    if (!seccomp_filter::NextStoppedCall(listener, stopped)) return nullptr;
    if (stopped.thread != hostProcess) break;
    seccomp_filter::LetThrough(listener, stopped);
  }
  if (options.waitFor == WaitFor::kGate) {
    started = stopped;
    startedOne = true;
    for (;;) {
      if (!seccomp_filter::NextStoppedCall(listener, stopped)) return nullptr;
      if (stopped.thread == started.thread) break;
      seccomp_filter::LetThrough(listener, stopped);
    }
  }
  stoppedOne = true;
  while (seccomp_filter::NextStoppedCall(listener, call)) {
    // The host forks once, so a thread of another process is the child's; its own first thread
    // makes the call too, inside fork (glibc sets its robust list again there).
    if (options.holdChild && !heldChildsCall) {
      const pid_t process = ProcessOf(call.thread);
      if (process != 0 && process != hostProcess && call.thread != process) {
        childsCall = call;
        heldChildsCall = true;
        continue;
      }
    }
    seccomp_filter::LetThrough(listener, call);
  }
  return nullptr;
}

enum class SetUpResult { kFailed, kCannotStop, kFiltered };
SetUpResult setUp = SetUpResult::kFailed;

bool InstallFilter() {
  using seccomp_filter::Rule;
  const Rule stopAtStart{SYS_set_robust_list, SECCOMP_RET_USER_NOTIF};
  const Rule stopAtWake{SYS_futex, SECCOMP_RET_USER_NOTIF, {1, FUTEX_WAKE_PRIVATE}, {2, INT_MAX}};
  Rule rules[3] = {stopAtStart};
  std::size_t count = 1;
  if (options.waitFor == WaitFor::kGate) rules[count++] = stopAtWake;
  if (options.refuseWipe) rules[count++] = seccomp_filter::kRefuseWipeOnFork;
  const int installed = seccomp_filter::Install(rules, count, SECCOMP_FILTER_FLAG_NEW_LISTENER);
  if (installed < 0 || (options.refuseWipe && seccomp_filter::TryWipeOnFork() != EPERM)) {
    return false;
  }
  listener = installed;
  return true;
}

bool Parse(int argc, char** argv) {
  if (argc < 4 || argc > 6) return false;
  if (!ParseForkBy(argv[1], options.forkBy)) return false;
  if (std::strcmp(argv[2], "restart") != 0 && std::strcmp(argv[2], "interrupt") != 0) return false;
  options.restart = std::strcmp(argv[2], "restart") == 0;
  if (std::strcmp(argv[3], "run-time") == 0) {
    options.waitFor = WaitFor::kRunTime;
  } else if (std::strcmp(argv[3], "gate") == 0) {
    options.waitFor = WaitFor::kGate;
  } else {
    return false;
  }
  for (int i = 4; i < argc; ++i) {
    if (std::strcmp(argv[i], "refuse-wipe") == 0) {
      options.refuseWipe = true;
    } else if (std::strcmp(argv[i], "hold-child") == 0) {
      options.holdChild = true;
    } else {
      return false;
    }
  }
  return true;
}

// Before every other start-up routine, so that the component starts with the filter there.
void SetUp(int argc, char** argv, char**) {
  hostProcess = getpid();
  alarm(kHostAlarmSeconds);
  options.valid = Parse(argc, argv);
  if (!options.valid) return;
  struct sigaction forking {};
  forking.sa_handler = ForkHere;
  forking.sa_flags = options.restart ? SA_RESTART : 0;
  sigaction(SIGUSR1, &forking, nullptr);
  // Before the filter, which would stop it as it starts.
  pthread_t letThrough;
  if (pthread_create(&letThrough, nullptr, LetCallsThrough, nullptr) != 0) return;
  pthread_detach(letThrough);
  setUp = InstallFilter() ? SetUpResult::kFiltered : SetUpResult::kCannotStop;
}
BEFORE_EVERY_START_UP_ROUTINE(SetUp);

std::atomic<pid_t> workerThreads[kWorkers];
std::atomic<pid_t> sleeperThread{0};

void* CallInit(void* slot) {
  static_cast<std::atomic<pid_t>*>(slot)->store(ThisThread());
  Init();
  // In the child of the fork that this thread's signal handler made, once its Init returned.
  if (getpid() != hostProcess) _exit(0);
  return nullptr;
}

// The event that the thread is asleep on (futex, FUTEX_WAIT_PRIVATE while the event is unset,
// marked by a waiter that sleeps), or 0 while it is not.
unsigned long EventSleptOn(pid_t thread) {
  constexpr unsigned long kUnsetWithSleeper = 3;
  BlockedIn blocked;
  if (thread == 0 || !ReadBlockedIn(thread, blocked) || blocked.systemCall != SYS_futex ||
      blocked.arguments[1] != FUTEX_WAIT_PRIVATE || blocked.arguments[2] != kUnsetWithSleeper) {
    return 0;
  }
  return blocked.arguments[0];
}

// Whether every worker is asleep on the event it is to wait on: all on the same one, the
// run-time event, before run-time readiness; at the gate, on another than the one whose wake is
// stopped.
bool WorkersWaitWhereAsked() {
  const unsigned long runTime = options.waitFor == WaitFor::kRunTime
                                    ? EventSleptOn(workerThreads[0])
                                    : static_cast<unsigned long>(stopped.arguments[0]);
  if (runTime == 0) return false;
  for (const auto& worker : workerThreads) {
    const unsigned long event = EventSleptOn(worker);
    if (event == 0 || (event == runTime) != (options.waitFor == WaitFor::kRunTime)) return false;
  }
  return true;
}

// Whether the thread of the other process is asleep in the kernel on a futex word.
bool AsleepOnAFutexIn(pid_t process, pid_t thread) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task/%d/syscall", static_cast<int>(process),
                static_cast<int>(thread));
  FILE* const file = std::fopen(path, "re");
  if (file == nullptr) return false;
  long number = -1;
  const bool read = std::fscanf(file, "%ld", &number) == 1;
  std::fclose(file);
  return read && number == SYS_futex;
}

// hold-child: the child's new initialisation thread held, its Init must wait for it. The child
// fails if it ends first, or before its thread is seen asleep in the component's wait.
int AwaitHeldChild(pid_t forked) {
  if (forked <= 0) return kNoChild;
  int status = 0;
  while (!heldChildsCall || !AsleepOnAFutexIn(forked, forked)) {
    if (waitpid(forked, &status, WNOHANG) == forked) return kChildFailed;
    sched_yield();
  }
  if (waitpid(forked, &status, WNOHANG) == forked) return kChildFailed;
  if (!seccomp_filter::LetThrough(listener, childsCall)) return kNoChild;
  return AwaitChild(forked);
}

}  // namespace

int main() {
  if (!options.valid || setUp == SetUpResult::kFailed) return kNoChild;
  if (setUp == SetUpResult::kCannotStop) return kSystemCannot;
  // Until the initialisation thread is stopped: no other thread has been created since the
  // filter, so its call is the first. gate: the sleeper is asleep on the run-time event before
  // the thread goes on, so that marking run-time readiness wakes it, in the call that is kept.
  pthread_t sleeper{};
  if (options.waitFor == WaitFor::kGate) {
    while (!startedOne) sched_yield();
    if (started.systemCall != SYS_set_robust_list || started.thread == hostProcess) return kNoChild;
    if (pthread_create(&sleeper, nullptr, CallInit, &sleeperThread) != 0) return kNoChild;
    while (EventSleptOn(sleeperThread) == 0) sched_yield();
    if (!seccomp_filter::LetThrough(listener, started)) return kNoChild;
  }
  while (!stoppedOne) sched_yield();
  const long expected = options.waitFor == WaitFor::kRunTime ? SYS_set_robust_list : SYS_futex;
  if (stopped.systemCall != expected || stopped.thread == hostProcess) return kNoChild;

  pthread_t workers[kWorkers];
  for (int i = 0; i < kWorkers; ++i) {
    if (pthread_create(&workers[i], nullptr, CallInit, &workerThreads[i]) != 0) return kNoChild;
  }
  while (!WorkersWaitWhereAsked()) sched_yield();
  pthread_kill(workers[0], SIGUSR1);
  // fork() lets a start under way come to run-time readiness before it copies the process, so
  // the stopped thread must go on for that fork to return; its child is then a ready one's.
  const bool forkWaitsForTheStart =
      options.forkBy == ForkBy::kFork && options.waitFor == WaitFor::kRunTime;
  if (forkWaitsForTheStart && !seccomp_filter::LetThrough(listener, stopped)) return kNoChild;
  while (child == 0) sched_yield();
  const int outcome = options.holdChild ? AwaitHeldChild(child) : AwaitChild(child);

  if (!forkWaitsForTheStart && !seccomp_filter::LetThrough(listener, stopped)) return kNoChild;
  for (const pthread_t worker : workers) pthread_join(worker, nullptr);
  if (options.waitFor == WaitFor::kGate) pthread_join(sleeper, nullptr);
  return outcome;
}
