// SPDX-License-Identifier: MIT
// A host whose signal handler forks while a thread of its is in Init once the component is
// ready, on its way to the write or in it; in the child the handler returns, so the child's
// only thread goes on in Init from there, and then calls Init again. Both calls must return
// and write: whatever the parent's threads were doing with the print lock, the child has none
// of them.
//
//   print_fork_host FORK FLAGS MOMENT [refuse-wipe]
//     FORK    fork; _Fork (glibc 2.34; before it the system call that _Fork makes), which runs
//             no fork handler; clone, the raw system call, of which the C library knows nothing
//     FLAGS   restart: the handler installed with SA_RESTART; interrupt: without
//     MOMENT  where the signal finds the thread, B:
//             before-lock       past the readiness check, before the print lock, which is free
//             before-held-lock  the same, while another thread, A, holds the print lock, stuck
//                               in its own write
//             asleep-in-lock    asleep in the print lock, which A holds, stuck in its write
//             in-own-write      stuck in its own write, holding the print lock
//     refuse-wipe  MADV_WIPEONFORK refused, as some sandboxes refuse it: the child's copy of
//             the component's state is zeroed only by the fork handler, if the fork runs it
//
// What makes each moment certain: the component is made ready first (main's Init, on the
// standard error the host was given); then standard error becomes a pipe that the host has
// filled, so that every write to it blocks until the host drains it, and a thread stuck in its
// write holds the print lock for as long as the host likes; the host sees it there, and B
// asleep in the lock, in /proc (blocked_in.h). For the moments before the lock, B stops on a
// hardware breakpoint at the entry of the component's write path (the print lock's Acquire,
// which Init calls first once it has found the component ready): the kernel sends B SIGTRAP as
// it gets there, before it has touched the print lock (perf_event_open, PERF_TYPE_BREAKPOINT
// with sigtrap, Linux 5.13), and the handler forks there. The other moments get SIGUSR1 from
// main, with the same handler. Once the child is forked, the host drains the pipe into the
// standard error it was given, without the filler.
//
// Standard error gets one something from main, one from A where it runs, one from B in the
// parent and two from the child. The exit status is the child's outcome (await_child.h); 2 also
// for bad use or a set-up that failed; 77 where the system cannot do what the moment needs (no
// hardware breakpoint, no seccomp filter to refuse the wipe). An alarm ends the host if it
// hangs.
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "await_child.h"
#include "before_start_up.h"
#include "breakpoint.h"
#include "blocked_in.h"
#include "export/export.h"
#include "fork_without_handlers.h"
#include "full_pipe.h"
#include "seccomp_filter.h"

// The entry of the component's write path, on which the breakpoint goes: the print lock's
// Acquire, the first call that Init makes once the component is ready. The host links the
// static library, which has it.
namespace export_component::platform {
struct Lock;
void Acquire(Lock& lock);
}  // namespace export_component::platform

namespace {

constexpr int kHostAlarmSeconds = 20;
constexpr int kSystemCannot = 77;

enum class Moment { kBeforeLock, kBeforeHeldLock, kAsleepInLock, kInOwnWrite };

struct Options {
  bool valid = false;
  ForkBy forkBy = ForkBy::kFork;
  bool restart = false;
  Moment moment = Moment::kBeforeLock;
  bool refuseWipe = false;
};
Options options;

bool OtherWriter() {
  return options.moment == Moment::kBeforeHeldLock || options.moment == Moment::kAsleepInLock;
}
bool AtTheBreakpoint() {
  return options.moment == Moment::kBeforeLock || options.moment == Moment::kBeforeHeldLock;
}

pid_t hostProcess;

std::atomic<pid_t> child{0};  // -1 if the fork failed
std::atomic<int> breakpoint{-1};

extern "C" void ForkHere(int) {
  const int savedErrno = errno;
  // Once only: the breakpoint would stop B again in the parent's later writes.
  if (child.load() != 0) return;
  const pid_t forked = Fork(options.forkBy);
  if (forked == 0) {
    alarm(kChildAlarmSeconds);
  } else {
    if (breakpoint >= 0) close(breakpoint.exchange(-1));
    child.store(forked < 0 ? -1 : forked);
  }
  errno = savedErrno;
  // In the child: back into Init, where the signal found the thread.
}

pid_t ThisThread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

bool Parse(int argc, char** argv) {
  if (argc < 4 || argc > 5) return false;
  if (!ParseForkBy(argv[1], options.forkBy)) return false;
  if (std::strcmp(argv[2], "restart") != 0 && std::strcmp(argv[2], "interrupt") != 0) return false;
  options.restart = std::strcmp(argv[2], "restart") == 0;
  const struct {
    const char* name;
    Moment moment;
  } moments[] = {{"before-lock", Moment::kBeforeLock},
                 {"before-held-lock", Moment::kBeforeHeldLock},
                 {"asleep-in-lock", Moment::kAsleepInLock},
                 {"in-own-write", Moment::kInOwnWrite}};
  bool known = false;
  for (const auto& m : moments) {
    if (std::strcmp(argv[3], m.name) == 0) {
      options.moment = m.moment;
      known = true;
    }
  }
  if (!known) return false;
  if (argc == 5 && std::strcmp(argv[4], "refuse-wipe") != 0) return false;
  options.refuseWipe = argc == 5;
  return true;
}

enum class SetUpResult { kFailed, kCannot, kDone };
SetUpResult setUp = SetUpResult::kFailed;

// Before every other start-up routine, so that the component's madvise meets the filter.
void SetUp(int argc, char** argv, char**) {
  hostProcess = getpid();
  alarm(kHostAlarmSeconds);
  options.valid = Parse(argc, argv);
  if (!options.valid) return;
  struct sigaction forking {};
  forking.sa_handler = ForkHere;
  forking.sa_flags = options.restart ? SA_RESTART : 0;
  sigaction(SIGUSR1, &forking, nullptr);
  sigaction(SIGTRAP, &forking, nullptr);
  if (options.refuseWipe) {
    const seccomp_filter::Rule rules[] = {seccomp_filter::kRefuseWipeOnFork};
    if (seccomp_filter::Install(rules, 1) != 0 || seccomp_filter::TryWipeOnFork() != EPERM) {
      setUp = SetUpResult::kCannot;
      return;
    }
  }
  setUp = SetUpResult::kDone;
}
BEFORE_EVERY_START_UP_ROUTINE(SetUp);

// A hardware breakpoint on the calling thread, at the entry of the component's write path,
// that sends it SIGTRAP there. Returns its descriptor, or -1.
int BreakOnTheWritePath() {
  using Acquire = void (*)(export_component::platform::Lock&);
  return BreakpointAt(
      reinterpret_cast<const void*>(static_cast<Acquire>(&export_component::platform::Acquire)));
}

struct Caller {
  std::atomic<pid_t> thread{0};
  bool breaks = false;     // stops on the breakpoint
  std::atomic<int> ready{0};  // 1 once it may call, -1 if it could not set the breakpoint
  std::atomic<bool> go{false};
};

void* CallInit(void* argument) {
  auto& caller = *static_cast<Caller*>(argument);
  caller.thread = ThisThread();
  if (caller.breaks) {
    const int descriptor = BreakOnTheWritePath();
    if (descriptor < 0) {
      caller.ready = -1;
      return nullptr;
    }
    breakpoint = descriptor;
  }
  caller.ready = 1;
  while (!caller.go) sched_yield();
  Init();
  // In the child, once the Init that the signal found has returned: the print lock is sound.
  if (getpid() != hostProcess) {
    Init();
    _exit(0);
  }
  return nullptr;
}

// Standard error for the moments.
FullPipe pipeOut;

bool InTheWrite(pid_t thread) {
  BlockedIn blocked;
  return thread != 0 && ReadBlockedIn(thread, blocked) && blocked.systemCall == SYS_write;
}

// Asleep in the print lock: the only lock that a call of a ready component can find taken. The
// Linux layer sleeps on its word (futex, 2: taken, and a thread may sleep on it); the generic
// layer pauses, at length in nanosleep.
bool AsleepInTheLock(pid_t thread) {
  BlockedIn blocked;
  if (thread == 0 || !ReadBlockedIn(thread, blocked)) return false;
  if (blocked.systemCall == SYS_futex) {
    return (blocked.arguments[1] & ~static_cast<unsigned long>(FUTEX_PRIVATE_FLAG)) ==
               FUTEX_WAIT &&
           blocked.arguments[2] == 2;
  }
  return blocked.systemCall == SYS_nanosleep || blocked.systemCall == SYS_clock_nanosleep;
}

}  // namespace

int main() {
  if (!options.valid || setUp == SetUpResult::kFailed) return kNoChild;
  if (setUp == SetUpResult::kCannot) return kSystemCannot;
  Init();  // ready, on the standard error the host was given
  if (!MakeStandardErrorAFullPipe(pipeOut)) return kNoChild;

  Caller a, b;
  pthread_t writer, interrupted;
  if (OtherWriter()) {
    a.go = true;
    if (pthread_create(&writer, nullptr, CallInit, &a) != 0) return kNoChild;
    while (!InTheWrite(a.thread)) sched_yield();
  }
  b.breaks = AtTheBreakpoint();
  if (pthread_create(&interrupted, nullptr, CallInit, &b) != 0) return kNoChild;
  while (b.ready == 0) sched_yield();
  if (b.ready < 0) {
    pthread_join(interrupted, nullptr);
    return kSystemCannot;
  }
  b.go = true;
  if (options.moment == Moment::kAsleepInLock) {
    while (!AsleepInTheLock(b.thread)) sched_yield();
    pthread_kill(interrupted, SIGUSR1);
  } else if (options.moment == Moment::kInOwnWrite) {
    while (!InTheWrite(b.thread)) sched_yield();
    pthread_kill(interrupted, SIGUSR1);
  }
  // At the breakpoint, B's own SIGTRAP forks.
  while (child == 0) sched_yield();

  pthread_t drainer;
  if (pthread_create(&drainer, nullptr, DrainFullPipe, &pipeOut) != 0) return kNoChild;
  const int outcome = AwaitChild(child);
  if (OtherWriter()) pthread_join(writer, nullptr);
  pthread_join(interrupted, nullptr);
  close(STDERR_FILENO);
  pthread_join(drainer, nullptr);
  return outcome;
}
