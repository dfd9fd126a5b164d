// The component's OS services on POSIX: pthreads, write(2), clock_gettime.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

#include "platform.h"
#include "storage.h"

namespace platform {

namespace {

struct PosixEvent {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
  bool set = false;
};

void* RunThread(void* entry) {
  reinterpret_cast<void (*)()>(entry)();
  return nullptr;
}

}  // namespace

void Create(Lock& lock) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&Emplace<pthread_mutex_t>(lock), &attributes);
  pthread_mutexattr_destroy(&attributes);
}

void Acquire(Lock& lock) { pthread_mutex_lock(&Held<pthread_mutex_t>(lock)); }
void Release(Lock& lock) { pthread_mutex_unlock(&Held<pthread_mutex_t>(lock)); }

bool Create(Event& event) {
  Emplace<PosixEvent>(event);
  return true;
}

bool Set(Event& event) {
  auto& e = Held<PosixEvent>(event);
  if (pthread_mutex_lock(&e.mutex) != 0) return false;
  e.set = true;
  const bool woken = pthread_cond_broadcast(&e.changed) == 0;
  return pthread_mutex_unlock(&e.mutex) == 0 && woken;
}

void Wait(Event& event) {
  auto& e = Held<PosixEvent>(event);
  pthread_mutex_lock(&e.mutex);
  while (!e.set) pthread_cond_wait(&e.changed, &e.mutex);
  pthread_mutex_unlock(&e.mutex);
}

int StartThread(void (*entry)()) {
  // Detached, so that the thread's resources go once it ends; nothing ever joins it.
  pthread_attr_t attributes;
  if (const int error = pthread_attr_init(&attributes); error != 0) return error;
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int error = pthread_create(&thread, &attributes, RunThread, reinterpret_cast<void*>(entry));
  pthread_attr_destroy(&attributes);
  return error;
}

void YieldTimeSlice() { sched_yield(); }

void WriteToStandardError(const char* bytes, std::size_t size) {
  // A pipe whose reader has gone raises SIGPIPE, which ends the process unless the host has
  // chosen otherwise. The write must just fail, as on Windows, without touching the host's
  // signal disposition: SIGPIPE is blocked on this thread for the write, and one that the
  // write raised is taken back before the mask is restored. If the host blocks SIGPIPE
  // itself, one that was pending before belongs to the host and is left alone.
  static const sigset_t pipeSignal = [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
  }();
  sigset_t previousMask;
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previousMask);
  bool pendingBefore = false;
  if (sigismember(&previousMask, SIGPIPE)) {
    sigset_t pending;
    sigpending(&pending);
    pendingBefore = sigismember(&pending, SIGPIPE);
  }

  ssize_t written;
  do written = write(STDERR_FILENO, bytes, size);
  while (written < 0 && errno == EINTR);

  if (written < 0 && errno == EPIPE && !pendingBefore) {
    const timespec noWait{};
    while (sigtimedwait(&pipeSignal, nullptr, &noWait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
}

void AbortProcess() { std::abort(); }

WallTime ReadWallClock() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // tv_nsec is always in [0, 1e9), so tv_sec is already rounded down.
  return {static_cast<std::int64_t>(now.tv_sec), static_cast<std::int32_t>(now.tv_nsec)};
}

}  // namespace platform
