// The component's lock, events and forgotten memory on pthreads alone, for the POSIX systems
// that have neither Linux's futex nor MADV_WIPEONFORK (macOS, the BSDs, the other Unixes). It
// is built and tested on Linux too, by a build that asks for it.
//
// A waiter on the fork guard gives up its time slice until the guard is free: the guard is held
// only over the initialisation thread's last step and over a fork, both short, and it must
// need no creating, which rules out a pthread mutex (whose static initialiser is not zero
// everywhere). The print lock and the events sleep on a mutex and condition variable.
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdint>

#include "platform.h"
#include "storage.h"
#include "word_lock.h"

namespace export_component::platform {

void SleepWhile(Word& word, std::uint32_t expected) {
  if (word.load(std::memory_order_relaxed) == expected) sched_yield();
}

void Wake(Word&, int) {}

namespace {

struct RecursiveMutex {
  pthread_mutex_t mutex;
};

}  // namespace

void Create(Lock& lock) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  // Needs no memory beyond its storage on the systems this file is for, and so cannot fail.
  pthread_mutex_init(&Emplace<RecursiveMutex>(lock).mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

void Acquire(Lock& lock) { pthread_mutex_lock(&Held<RecursiveMutex>(lock).mutex); }
void Release(Lock& lock) { pthread_mutex_unlock(&Held<RecursiveMutex>(lock).mutex); }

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

}  // namespace export_component::platform
