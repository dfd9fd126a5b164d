// SPDX-License-Identifier: MIT
// A manual-reset event that is nothing but an atomic word, which a waiter sleeps on in the
// kernel (Linux: a futex word): it needs no set-up beyond its first value, and a child of fork
// can have a fresh one by simply creating it again, since there is no inner lock that a thread
// gone with the fork could have been holding.
//
// Over an environment (environment.h) that also has SleepWhile and Wake, as word_lock.h says.
#ifndef EXPORT_CORE_FUTEX_EVENT_H
#define EXPORT_CORE_FUTEX_EVENT_H

#include <atomic>
#include <climits>
#include <cstdint>

namespace export_component::core {

// 0 until created, so that storage that a child of fork forgot reads as no event; then unset,
// or unset with a waiter that may be asleep on it; then set for good.
enum EventWord : std::uint32_t { kForgotten, kUnset, kSet, kUnsetWithSleeper };

template <typename Env>
struct FutexEvent {
  typename Env::template Atomic<std::uint32_t> word{kUnset};
};

// Wakes every waiter, and makes no system call when none has marked the word: only a waiter
// that has can be asleep on it.
template <typename Env>
void Set(FutexEvent<Env>& e) {
  if (e.word.exchange(kSet, std::memory_order_release) == kUnsetWithSleeper) {
    Env::Wake(e.word, INT_MAX);
  }
}

template <typename Env>
void Wait(FutexEvent<Env>& e) {
  // A sleeper whose memory the kernel wipes in a child of fork (a signal handler that forked
  // while it slept) sees kForgotten once the handler returns: the kernel checks the word again
  // when it resumes the wait, and so does this loop after an interrupted one.
  std::uint32_t seen = e.word.load(std::memory_order_acquire);
  while (seen == kUnset || seen == kUnsetWithSleeper) {
    // The mark goes on before the first sleep, so that Set sees it and wakes. A Set that comes
    // first fails the compare-and-swap, which then reads kSet as a load would.
    if (seen == kUnset &&
        !e.word.compare_exchange_strong(seen, kUnsetWithSleeper, std::memory_order_acquire)) {
      continue;
    }
    Env::SleepWhile(e.word, kUnsetWithSleeper);
    seen = e.word.load(std::memory_order_acquire);
  }
}

}  // namespace export_component::core

#endif
