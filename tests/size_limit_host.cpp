// SPDX-License-Identifier: MIT
// A host that calls Init once with standard error a file at or near the process's file size
// limit (RLIMIT_FSIZE, set by host_test), having chosen for SIGXFSZ, by its argument:
//   default  the default action, which ends the process if the signal is delivered
//   handler  a handler that notes each delivery
//   blocked  blocked, so that a signal left behind stays pending
// Exit status 0 once Init has returned with no SIGXFSZ delivered and none pending, and with the
// thread's signal mask as it was before the call.
#include <signal.h>

#include <atomic>
#include <cstring>

#include "export/export.h"

namespace {

std::atomic<int> delivered{0};

extern "C" void NoteDelivery(int) { ++delivered; }

bool Pending(int signal) {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, signal);
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  if (std::strcmp(mode, "handler") == 0) {
    struct sigaction noting {};
    noting.sa_handler = NoteDelivery;
    sigaction(SIGXFSZ, &noting, nullptr);
  } else if (std::strcmp(mode, "blocked") == 0) {
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, SIGXFSZ);
    pthread_sigmask(SIG_BLOCK, &only, nullptr);
  } else if (std::strcmp(mode, "default") != 0) {
    return 2;
  }
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  Init();
  if (delivered != 0) return 3;
  if (Pending(SIGXFSZ)) return 4;
  sigset_t after;
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&after, signal) != sigismember(&before, signal)) return 5;
  }
  return 0;
}
