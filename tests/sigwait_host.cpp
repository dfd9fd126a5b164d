// SPDX-License-Identifier: MIT
// A host that takes SIGUSR1 with sigwait on a thread of its own: it blocks the signal first
// thing in main, so that every thread it starts inherits the block, and sends the signal to
// itself at once. A thread the host did not start, with the signal not blocked, would take it
// instead, with its default action: the end of the process. Exit status 0 once the signal is
// taken and Init has returned.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "export/export.h"

namespace {

sigset_t usr1;
int taken = 0;

void* TakeSignal(void*) {
  sigwait(&usr1, &taken);
  return nullptr;
}

}  // namespace

int main() {
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  pthread_t taker;
  if (pthread_create(&taker, nullptr, TakeSignal, nullptr) != 0) return 2;
  kill(getpid(), SIGUSR1);
  pthread_join(taker, nullptr);
  Init();
  return taken == SIGUSR1 ? 0 : 1;
}
