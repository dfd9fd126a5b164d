// SPDX-License-Identifier: MIT
// The cheapest write of Init's bytes that a gone reader, a size limit or a cancellation cannot
// harm: a raw write under a plain mutex, with SIGPIPE and SIGXFSZ blocked on the thread around
// it and a cancellation clean-up handler over it that puts the mask back and unlocks. Built
// without exceptions, as the component is, so that the clean-up handler is the C library's
// setjmp form, as the component's is.
#include "guarded_write.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace {

pthread_mutex_t plainMutex = PTHREAD_MUTEX_INITIALIZER;

// Built once, before main, so that no write pays for it.
const sigset_t writeSignals = [] {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  sigaddset(&set, SIGXFSZ);
  return set;
}();

struct Held {
  sigset_t previous;
};

void Undo(void* held) {
  pthread_sigmask(SIG_SETMASK, &static_cast<Held*>(held)->previous, nullptr);
  pthread_mutex_unlock(&plainMutex);
}

}  // namespace

void GuardedWrite(const char* bytes, std::size_t size) {
  pthread_mutex_lock(&plainMutex);
  Held held;
  pthread_sigmask(SIG_BLOCK, &writeSignals, &held.previous);
  pthread_cleanup_push(Undo, &held);
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, bytes, size);
  pthread_cleanup_pop(0);
  pthread_sigmask(SIG_SETMASK, &held.previous, nullptr);
  pthread_mutex_unlock(&plainMutex);
}
