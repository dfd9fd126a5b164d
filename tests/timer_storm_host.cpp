// SPDX-License-Identifier: MIT
// A host under a storm of timer signals: SIGALRM every 20 microseconds, taken by a handler
// installed without SA_RESTART, so that a write that is blocked when one comes returns early:
// short once some bytes are out, with EINTR before. Meanwhile four threads call Init, CALLS
// times in all (the argument, a multiple of 4). Standard output gets the number of signals
// the handler took.
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "export/export.h"

namespace {

std::atomic<long> signalsTaken{0};

extern "C" void TakeSignal(int) { ++signalsTaken; }

void SetTimer(long microseconds) {
  itimerval timer{};
  timer.it_interval.tv_usec = microseconds;
  timer.it_value.tv_usec = microseconds;
  setitimer(ITIMER_REAL, &timer, nullptr);
}

int callsEach = 0;

void* CallInit(void*) {
  for (int call = 0; call < callsEach; ++call) Init();
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr int kThreads = 4;
  const int calls = argc > 1 ? std::atoi(argv[1]) : 0;
  if (calls <= 0 || calls % kThreads != 0) return 2;

  struct sigaction interrupting {};
  interrupting.sa_handler = TakeSignal;  // no SA_RESTART
  sigaction(SIGALRM, &interrupting, nullptr);
  SetTimer(20);
  callsEach = calls / kThreads;
  pthread_t callers[kThreads];
  for (auto& caller : callers) {
    if (pthread_create(&caller, nullptr, CallInit, nullptr) != 0) return 2;
  }
  // A signal sent to the process goes to the main thread first, if it does not block it;
  // blocked here, every one comes to a caller.
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
  for (const pthread_t caller : callers) pthread_join(caller, nullptr);
  SetTimer(0);
  std::printf("%ld\n", signalsTaken.load());
  return 0;
}
