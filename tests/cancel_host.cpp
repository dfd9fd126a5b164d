// SPDX-License-Identifier: MIT
// A host that cancels a thread inside Init (deferred cancellation), run by host_test in one
// of two ways:
//   looping  a worker calls Init without pause; main cancels it once it has made some calls,
//            joins it, and calls Init itself
//   stuck    standard error is a pipe that nobody reads, full already: the worker's Init is
//            stuck in its write; main cancels it there and joins it, says "cancelled" on
//            standard output, waits for a line on standard input (the test drains the pipe
//            meanwhile) and calls Init itself
//   waiting  the initialisation thread is held as it starts (a seccomp filter stops its first
//            system call, set_robust_list, until main lets it through), so that the worker's
//            Init waits for run-time readiness for certain; main sees the worker asleep there,
//            cancels it, lets the initialisation thread go, joins the worker, which the
//            cancellation ends at its write, and calls Init itself
// The exit status is 0 once main's Init has returned; 77 where the system cannot hold a thread
// in a system call; a hang is the test's time-out (and, waiting, the host's alarm).
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "asleep.h"
#include "before_start_up.h"
#include "blocked_in.h"
#include "export/export.h"
#include "seccomp_filter.h"

namespace {

std::atomic<int> calls{0};
std::atomic<pid_t> workerId{0};

void* CallInitForever(void*) {
  for (;;) {
    Init();
    ++calls;
  }
}

void* CallInitOnce(void*) {
  workerId = static_cast<pid_t>(syscall(SYS_gettid));
  Init();
  return nullptr;
}

bool CancelAndJoin(pthread_t worker) {
  pthread_cancel(worker);
  void* result = nullptr;
  return pthread_join(worker, &result) == 0 && result == PTHREAD_CANCELED;
}

int CancelWhileLooping() {
  pthread_t worker;
  if (pthread_create(&worker, nullptr, CallInitForever, nullptr) != 0) return 2;
  while (calls < 100) sched_yield();
  if (!CancelAndJoin(worker)) return 3;
  Init();
  return 0;
}

int CancelWhileStuck() {
  pthread_t worker;
  if (pthread_create(&worker, nullptr, CallInitOnce, nullptr) != 0) return 2;
  while (workerId == 0 || !BlockedWritingToAPipe(workerId)) sched_yield();
  if (!CancelAndJoin(worker)) return 3;
  std::puts("cancelled");
  std::fflush(stdout);
  char line[16];
  if (std::fgets(line, sizeof line, stdin) == nullptr) return 4;
  Init();
  return 0;
}

// waiting: the filter's listener, and the first call that it stopped, the initialisation
// thread's; every other stopped call goes through at once.
constexpr int kSystemCannot = 77;
constexpr int kHostAlarmSeconds = 20;
std::atomic<int> listener{-1};
seccomp_filter::StoppedCall held;
std::atomic<bool> holding{false};
enum class SetUpResult { kNotAsked, kFailed, kCannotStop, kFiltered };
SetUpResult setUp = SetUpResult::kNotAsked;

void* LetCallsThrough(void*) {
  while (listener < 0) sched_yield();
  if (!seccomp_filter::NextStoppedCall(listener, held)) return nullptr;
  holding = true;
  seccomp_filter::StoppedCall call;
  while (seccomp_filter::NextStoppedCall(listener, call)) seccomp_filter::LetThrough(listener, call);
  return nullptr;
}

// Before every other start-up routine, so that the component's thread starts with the filter.
void SetUp(int argc, char** argv, char**) {
  if (argc < 2 || std::strcmp(argv[1], "waiting") != 0) return;
  alarm(kHostAlarmSeconds);
  setUp = SetUpResult::kFailed;
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CANCEL_HOST_UNDER_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(CANCEL_HOST_UNDER_THREAD_SANITIZER)
  // ThreadSanitizer's pthread_create waits for the new thread to run, which this host keeps stopped.
  setUp = SetUpResult::kCannotStop;
  return;
#endif
#ifndef __GLIBC__
  // The initialisation thread is stopped at the set_robust_list that glibc makes first thing in
  // every new thread; musl makes none.
  setUp = SetUpResult::kCannotStop;
  return;
#endif
  pthread_t letThrough;  // before the filter, which would stop it as it starts
  if (pthread_create(&letThrough, nullptr, LetCallsThrough, nullptr) != 0) return;
  pthread_detach(letThrough);
  const seccomp_filter::Rule stopAtStart{SYS_set_robust_list, SECCOMP_RET_USER_NOTIF};
  const int installed = seccomp_filter::Install(&stopAtStart, 1, SECCOMP_FILTER_FLAG_NEW_LISTENER);
  if (installed < 0) {
    setUp = SetUpResult::kCannotStop;
    return;
  }
  listener = installed;
  setUp = SetUpResult::kFiltered;
}
BEFORE_EVERY_START_UP_ROUTINE(SetUp);

// Asleep in the kernel on a futex word: the readiness wait, on either layer (the futex event, or
// the condition variable of the generic layer), since no lock is contended here.
bool AsleepOnAFutex(pid_t thread) {
  BlockedIn blocked;
  return thread != 0 && ReadBlockedIn(thread, blocked) && blocked.systemCall == SYS_futex;
}

// Whether a signal that the C library keeps for itself, below SIGRTMIN, is pending on the
// thread: its cancellation signal (glibc 32, musl 33) on its way.
bool CancellationPending(pid_t thread) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/status", static_cast<int>(thread));
  FILE* const status = std::fopen(path, "re");
  if (status == nullptr) return false;
  unsigned long long pending = 0;
  char line[128];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "SigPnd: %llx", &pending) == 1) break;
  }
  std::fclose(status);
  for (int signal = 32; signal < SIGRTMIN; ++signal) {
    if (pending & (1ULL << (signal - 1))) return true;
  }
  return false;
}

int CancelWhileWaiting() {
  if (setUp == SetUpResult::kCannotStop) return kSystemCannot;
  if (setUp != SetUpResult::kFiltered) return 2;
  while (!holding) sched_yield();
  pthread_t worker;
  if (pthread_create(&worker, nullptr, CallInitOnce, nullptr) != 0) return 2;
  while (!AsleepOnAFutex(workerId)) sched_yield();
  // The wait for readiness is no cancellation point: the worker goes on waiting, and the
  // cancellation takes it at its write, once the component is ready.
  pthread_cancel(worker);
  // Until the cancellation has come to the worker and it sleeps on, or it has gone, cancelled
  // inside the wait.
  void* result = nullptr;
  bool joined = false;
  while (!(joined = pthread_tryjoin_np(worker, &result) == 0) &&
         (CancellationPending(workerId) || !AsleepOnAFutex(workerId))) {
    sched_yield();
  }
  if (!seccomp_filter::LetThrough(listener, held)) return 2;
  if (!joined && pthread_join(worker, &result) != 0) return 3;
  if (result != PTHREAD_CANCELED) return 3;
  Init();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  if (std::strcmp(mode, "waiting") == 0) return CancelWhileWaiting();
  if (std::strcmp(mode, "looping") == 0) return CancelWhileLooping();
  if (std::strcmp(mode, "stuck") == 0) return CancelWhileStuck();
  return 2;
}
