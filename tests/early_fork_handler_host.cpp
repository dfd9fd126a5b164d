// SPDX-License-Identifier: MIT
// A host that forks before the component's start-up routine has run, with a fork handler of its
// own that calls Init: the process's first Init is inside a fork, before the component has
// registered handlers of its own. musl and glibc before 2.36 hold their lock on the fork
// handlers from the first prepare handler to the last parent or child handler (musl: in a
// process of more than one thread), so a component that registered its handlers from there, or
// waited there for a thread that does, would wait for ever.
//
//   early_fork_handler_host HANDLER FROM
//     HANDLER  prepare, parent or child: the one handler of the host's that calls Init
//     FROM     routine: the host's own start-up routine, which runs before the component's,
//              starts a thread that only sleeps, so that the process has more than one, and
//              forks once; threads: that routine starts four threads that each fork at once,
//              while the component's start-up routine runs on the main thread
//
// Each child calls Init and exits 0; main calls Init and waits for every child: three
// somethings from routine, nine from threads. The exit status is the first child's outcome
// that is not a return (await_child.h); 2 also for bad use. An alarm ends the host if it hangs.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "await_child.h"
#include "before_start_up.h"
#include "export/export.h"

namespace {

constexpr int kHostAlarmSeconds = 20;
constexpr int kForkers = 4;

enum class From { kBadUse, kRoutine, kThreads };
From from = From::kBadUse;
pid_t children[kForkers];
pthread_t forkers[kForkers];
std::atomic<bool> sleeping{false};

void CallInit() { Init(); }

// First in every child's handlers, so that a child that hangs in them ends too.
void ArmChild() { alarm(kChildAlarmSeconds); }

void CallInitInChild() {
  ArmChild();
  Init();
}

pid_t ForkOnce() {
  const pid_t child = fork();
  if (child == 0) {
    Init();
    _exit(0);
  }
  return child;
}

void* Sleep(void*) {
  sleeping.store(true);
  for (;;) pause();
}

void* Fork(void* slot) {
  *static_cast<pid_t*>(slot) = ForkOnce();
  return nullptr;
}

bool RegisterHandler(const char* handler) {
  if (std::strcmp(handler, "prepare") == 0) return pthread_atfork(CallInit, nullptr, ArmChild) == 0;
  if (std::strcmp(handler, "parent") == 0) return pthread_atfork(nullptr, CallInit, ArmChild) == 0;
  if (std::strcmp(handler, "child") == 0)
    return pthread_atfork(nullptr, nullptr, CallInitInChild) == 0;
  return false;
}

void SetUp(int argc, char** argv, char**) {
  alarm(kHostAlarmSeconds);
  if (argc != 3 || !RegisterHandler(argv[1])) return;
  if (std::strcmp(argv[2], "routine") == 0) {
    pthread_t sleeper;
    if (pthread_create(&sleeper, nullptr, Sleep, nullptr) != 0) return;
    // Forked once the thread runs its own code, not in the middle of its start in the C
    // library or a sanitizer's run time, which a child might find half done.
    while (!sleeping.load()) sched_yield();
    children[0] = ForkOnce();
    from = From::kRoutine;
  } else if (std::strcmp(argv[2], "threads") == 0) {
    for (int i = 0; i < kForkers; ++i) {
      if (pthread_create(&forkers[i], nullptr, Fork, &children[i]) != 0) return;
    }
    from = From::kThreads;
  }
}
BEFORE_EVERY_START_UP_ROUTINE(SetUp);

}  // namespace

int main() {
  if (from == From::kBadUse) return kNoChild;
  const int count = from == From::kThreads ? kForkers : 1;
  if (from == From::kThreads) {
    for (int i = 0; i < kForkers; ++i) pthread_join(forkers[i], nullptr);
  }
  Init();
  int result = kChildReturned;
  for (int i = 0; i < count; ++i) {
    const int outcome = AwaitChild(children[i]);
    if (result == kChildReturned) result = outcome;
  }
  return result;
}
