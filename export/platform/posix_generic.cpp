// SPDX-License-Identifier: MIT
// The component's events and forgotten memory on pthreads alone, for the POSIX systems that
// have neither Linux's futex nor MADV_WIPEONFORK (macOS, the BSDs, the other Unixes). It is
// built and tested on Linux too, by a build that asks for it.
//
// A waiter on the word lock, of which the print lock and the fork guard are made, pauses until
// the word changes: both are held only for a short while (a write, the initialisation thread's
// last step, a fork), and both must need no creating, which rules out a pthread mutex (whose
// static initialiser is not zero everywhere). The events sleep on a mutex and condition
// variable.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "platform.h"
#include "posix_calls.h"
#include "storage.h"
#include "word_lock.h"

namespace export_component::platform {

void SleepWhile(Word& word, std::uint32_t expected) {
  for (unsigned round = 0; word.load(std::memory_order_relaxed) == expected; ++round) {
    Pause(round);
  }
}

void Wake(Word&, int) {}

namespace {

struct ConditionEvent {
  // 0 until created, so that storage that the child's fork handler zeroed reads as no event.
  std::atomic<std::uint32_t> state;
  pthread_mutex_t mutex;
  pthread_cond_t set;
};
enum EventState : std::uint32_t { kForgotten, kUnset, kSet };

}  // namespace

bool Create(Event& event) {
  auto& e = Emplace<ConditionEvent>(event);
  if (pthread_mutex_init(&e.mutex, nullptr) != 0) return false;
  if (pthread_cond_init(&e.set, nullptr) != 0) {
    pthread_mutex_destroy(&e.mutex);
    return false;
  }
  e.state.store(kUnset, std::memory_order_release);
  return true;
}

bool Set(Event& event) {
  auto& e = Held<ConditionEvent>(event);
  if (pthread_mutex_lock(&e.mutex) != 0) return false;
  e.state.store(kSet, std::memory_order_release);
  const bool woken = pthread_cond_broadcast(&e.set) == 0;
  pthread_mutex_unlock(&e.mutex);
  return woken;
}

void Wait(Event& event) {
  auto& e = Held<ConditionEvent>(event);
  if (e.state.load(std::memory_order_acquire) != kUnset) return;
  // pthread_cond_wait is a cancellation point, and a thread cancelled in it would go holding
  // the mutex. Waiting for readiness is no cancellation point on Linux either.
  int cancelState;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
  pthread_mutex_lock(&e.mutex);
  while (e.state.load(std::memory_order_relaxed) == kUnset) pthread_cond_wait(&e.set, &e.mutex);
  pthread_mutex_unlock(&e.mutex);
  pthread_setcancelstate(cancelState, nullptr);
}

// No system call for it here: the child's fork handler zeroes the memory.
void ForgetInChildren(void*, std::size_t) {}

void Pause(unsigned round) {
  if (round < kYieldingRounds) {
    sched_yield();
    return;
  }
  // nanosleep is a cancellation point, which a wait inside Init is not.
  int cancelState;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
  const timespec moment{0, 50'000};
  nanosleep(&moment, nullptr);
  pthread_setcancelstate(cancelState, nullptr);
}

std::uint64_t ProcessId() { return static_cast<std::uint64_t>(getpid()); }

bool IsPending(int signal) {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, signal) == 1;
}

void TakeBack(int signal) {
  // sigwait would wait for ever for a signal that is not pending, and is a cancellation point:
  // a thread cancelled there would leave the signal pending on a mask about to be restored, to
  // be delivered then, so cancellation waits.
  if (!IsPending(signal)) return;
  int cancelState;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  int taken;
  sigwait(&only, &taken);
  pthread_setcancelstate(cancelState, nullptr);
}

ssize_t WriteUncancellable(const char* bytes, std::size_t size) {
  int cancelState;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
  const ssize_t written = write(STDERR_FILENO, bytes, size);
  pthread_setcancelstate(cancelState, nullptr);
  return written;
}

}  // namespace export_component::platform
