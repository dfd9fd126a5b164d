// A host that takes SIGUSR1 with sigwait on a thread of its own: it blocks the signal first
// thing in main, so that every thread it starts inherits the block, and sends the signal to
// itself at once. A thread the host did not start, with the signal not blocked, would take it
// instead, with its default action: the end of the process. Exit status 0 once the signal is
// taken and Init has returned.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "export/export.h"

int main() {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  int taken = 0;
  std::thread taker([&] { sigwait(&usr1, &taken); });
  kill(getpid(), SIGUSR1);
  taker.join();
  Init();
  return taken == SIGUSR1 ? 0 : 1;
}
