// SPDX-License-Identifier: MIT
// A host whose own start-up routine runs before the component's and does two things: it
// registers a fork prepare handler that busy-waits about 2 microseconds, which widens the
// moment a fork takes, and it starts a thread that forks at once, while the component's
// start-up is under way on the main thread. The child calls Init, with an alarm that ends it
// if it hangs, and exits. The parent calls Init and exits 0 only if the child exited 0; 3 if
// the child hung.
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

#include "export/export.h"

namespace {

pthread_t forker;

std::int64_t Nanoseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

void BusyWait() {
  const std::int64_t until = Nanoseconds() + 2000;
  while (Nanoseconds() < until) {
  }
}

void* ForkAtOnce(void*) {
  const pid_t child = fork();
  if (child == 0) {
    alarm(5);
    Init();
    _exit(0);
  }
  return reinterpret_cast<void*>(static_cast<std::intptr_t>(child));
}

__attribute__((constructor(101))) void StartForkingEarly() {
  pthread_atfork(BusyWait, nullptr, nullptr);
  pthread_create(&forker, nullptr, ForkAtOnce, nullptr);
}

}  // namespace

int main() {
  void* result = nullptr;
  pthread_join(forker, &result);
  const auto child = static_cast<pid_t>(reinterpret_cast<std::intptr_t>(result));
  Init();
  int status = 0;
  if (child <= 0 || waitpid(child, &status, 0) != child) return 2;
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) return 3;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
