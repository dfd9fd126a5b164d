// A host that cancels a thread inside Init (deferred cancellation), run by host_test in one
// of two ways:
//   looping  a worker calls Init without pause; main cancels it once it has made some calls,
//            joins it, and calls Init itself
//   stuck    standard error is a pipe that nobody reads, full already: the worker's Init is
//            stuck in its write; main cancels it there and joins it, says "cancelled" on
//            standard output, waits for a line on standard input (the test drains the pipe
//            meanwhile) and calls Init itself
// The exit status is 0 once main's Init has returned; a hang is the test's time-out.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "asleep.h"
#include "export/export.h"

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

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  if (std::strcmp(mode, "looping") == 0) return CancelWhileLooping();
  if (std::strcmp(mode, "stuck") == 0) return CancelWhileStuck();
  return 2;
}
