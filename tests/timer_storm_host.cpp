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
#include <thread>
#include <vector>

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

}  // namespace

int main(int argc, char** argv) {
  constexpr int kThreads = 4;
  const int calls = argc > 1 ? std::atoi(argv[1]) : 0;
  if (calls <= 0 || calls % kThreads != 0) return 2;

  struct sigaction interrupting {};
  interrupting.sa_handler = TakeSignal;  // no SA_RESTART
  sigaction(SIGALRM, &interrupting, nullptr);
  SetTimer(20);
  std::vector<std::thread> callers;
  for (int i = 0; i < kThreads; ++i) {
    callers.emplace_back([calls] {
      for (int call = 0; call < calls / kThreads; ++call) Init();
    });
  }
  // A signal sent to the process goes to the main thread first, if it does not block it;
  // blocked here, every one comes to a caller.
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
  for (auto& caller : callers) caller.join();
  SetTimer(0);
  std::printf("%ld\n", signalsTaken.load());
  return 0;
}
