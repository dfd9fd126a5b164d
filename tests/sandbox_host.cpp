// SPDX-License-Identifier: MIT
// A host in a sandbox that refuses MADV_WIPEONFORK, as some do (a seccomp filter that makes
// madvise fail with EPERM), installed by the host's start-up routine before every other, so
// that the component meets the refusal when it starts. Without the wipe, a child of fork has a
// copy of the component's state, which only the component's fork handler zeroes.
//
//   sandbox_host RULE MODE
//     RULE  refuse: the filter above; allow: none, for comparison
//     MODE  first          forks at once in main, while the component starts; parent and
//                          child each call Init
//           while-calling  once the component is ready, forks 20 times while another thread
//                          calls Init without pause; each child calls Init
//           stuck-writer   standard error is a pipe that nobody reads, full already: a thread
//                          is stuck in Init's write, holding the print lock, when main forks
//                          with _Fork (a raw clone before glibc 2.34), which runs no fork
//                          handler; the child points standard error at /dev/null and calls Init
//
// The exit status is the outcome of the children (await_child.h): 0 once every child has
// returned from Init, or the first child's that did not; 2 also for bad use; 77 where the
// system cannot have the rule (no seccomp filter to refuse the call, or no wipe to allow).
// An alarm ends the host if it hangs.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "asleep.h"
#include "await_child.h"
#include "before_start_up.h"
#include "export/export.h"
#include "seccomp_filter.h"

namespace {

constexpr int kHostAlarmSeconds = 20;
constexpr int kForksWhileCalling = 20;
constexpr int kSystemCannot = 77;

enum class Rule { kInvalid, kRefuse, kAllow, kNotHad };
Rule rule = Rule::kInvalid;

// Before every other start-up routine, so that the component's madvise comes after the filter.
void SetUp(int argc, char** argv, char**) {
  alarm(kHostAlarmSeconds);
  if (argc != 3) return;
  if (std::strcmp(argv[1], "refuse") == 0) {
    const seccomp_filter::Rule rules[] = {seccomp_filter::kRefuseWipeOnFork};
    rule = seccomp_filter::Install(rules, 1) == 0 && seccomp_filter::TryWipeOnFork() == EPERM
               ? Rule::kRefuse
               : Rule::kNotHad;
  } else if (std::strcmp(argv[1], "allow") == 0) {
    rule = seccomp_filter::TryWipeOnFork() == 0 ? Rule::kAllow : Rule::kNotHad;
  }
}
BEFORE_EVERY_START_UP_ROUTINE(SetUp);

pid_t ForkWithAlarm(pid_t (*forkProcess)()) {
  const pid_t child = forkProcess();
  if (child == 0) alarm(kChildAlarmSeconds);
  return child;
}

pid_t PlainFork() { return fork(); }

int ForkFirst() {
  const pid_t child = ForkWithAlarm(PlainFork);
  Init();
  if (child == 0) _exit(0);
  return AwaitChild(child);
}

std::atomic<bool> stop{false};

void* CallInitUntilStopped(void*) {
  while (!stop.load(std::memory_order_relaxed)) Init();
  return nullptr;
}

int ForkWhileCalling() {
  Init();
  pthread_t caller;
  if (pthread_create(&caller, nullptr, CallInitUntilStopped, nullptr) != 0) return kNoChild;
  int outcome = kChildReturned;
  for (int i = 0; i < kForksWhileCalling && outcome == kChildReturned; ++i) {
    const pid_t child = ForkWithAlarm(PlainFork);
    if (child == 0) {
      Init();
      _exit(0);
    }
    outcome = AwaitChild(child);
  }
  stop = true;
  pthread_join(caller, nullptr);
  return outcome;
}

std::atomic<pid_t> writerThread{0};

void* WriteOnce(void*) {
  writerThread = static_cast<pid_t>(syscall(SYS_gettid));
  Init();
  return nullptr;
}

pid_t ForkWithoutHandlers() {
#if __GLIBC_PREREQ(2, 34)
  return _Fork();
#else
  return static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
#endif
}

int ForkWhileAWriterIsStuck() {
  pthread_t writer;
  if (pthread_create(&writer, nullptr, WriteOnce, nullptr) != 0) return kNoChild;
  pthread_detach(writer);  // stuck until the process ends
  while (writerThread == 0 || !BlockedWritingToAPipe(writerThread)) sched_yield();
  const pid_t child = ForkWithAlarm(ForkWithoutHandlers);
  if (child == 0) {
    const int nowhere = open("/dev/null", O_WRONLY);
    if (nowhere < 0 || dup2(nowhere, STDERR_FILENO) < 0) _exit(kChildFailed);
    Init();
    _exit(0);
  }
  return AwaitChild(child);
}

}  // namespace

int main(int argc, char** argv) {
  if (rule == Rule::kInvalid) return kNoChild;
  if (rule == Rule::kNotHad) return kSystemCannot;
  const char* const mode = argv[argc - 1];
  if (std::strcmp(mode, "first") == 0) return ForkFirst();
  if (std::strcmp(mode, "while-calling") == 0) return ForkWhileCalling();
  if (std::strcmp(mode, "stuck-writer") == 0) return ForkWhileAWriterIsStuck();
  return kNoChild;
}
