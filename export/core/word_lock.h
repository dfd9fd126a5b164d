// SPDX-License-Identifier: MIT
// A recursive lock that is one atomic word and its holder, so that it needs no creating
// (storage that reads zero is a free lock) and holds no inner lock that a thread gone with a
// fork could have been holding. The POSIX layers build the component's lock and fork guard
// of it.
//
// Over an environment (environment.h) that also has
//   using Thread                       a thread's identity; Thread{} is nobody's
//   static Thread Self()               the calling thread's
//   static void SleepWhile(Atomic<std::uint32_t>& word, std::uint32_t expected)
//                                      waits while word holds expected; may return early
//   static void Wake(Atomic<std::uint32_t>& word, int sleepers)
//                                      wakes up to sleepers of the threads in SleepWhile
#ifndef EXPORT_CORE_WORD_LOCK_H
#define EXPORT_CORE_WORD_LOCK_H

#include <atomic>
#include <cstdint>

namespace export_component::core {

// word: 0 free, 1 taken, 2 taken and a thread may be waiting on it, so that an uncontended
// release wakes nobody.
template <typename Env>
struct WordLock {
  typename Env::template Atomic<std::uint32_t> word;
  // The holder's thread; only the holder sees its own here. A child of fork keeps the thread
  // that forked, with the same identity, so that thread still owns what it held.
  typename Env::template Atomic<typename Env::Thread> owner;
  typename Env::template Plain<std::uint32_t> depth;  // read and written by the holder only
};

template <typename Env>
void Acquire(WordLock<Env>& l) {
  const typename Env::Thread self = Env::Self();
  if (l.owner.load(std::memory_order_relaxed) == self) {
    l.depth.set(l.depth.get() + 1);
    return;
  }
  std::uint32_t state = 0;
  if (!l.word.compare_exchange_strong(state, 1, std::memory_order_acquire)) {
    if (state != 2) state = l.word.exchange(2, std::memory_order_acquire);
    while (state != 0) {
      Env::SleepWhile(l.word, 2);
      state = l.word.exchange(2, std::memory_order_acquire);
    }
  }
  l.owner.store(self, std::memory_order_relaxed);
  l.depth.set(1);
}

template <typename Env>
void Release(WordLock<Env>& l) {
  // A lock whose memory a fork's child forgot while this thread held it reads free there:
  // there is nothing left to release.
  const std::uint32_t depth = l.depth.get();
  if (depth == 0) return;
  l.depth.set(depth - 1);
  if (depth != 1) return;
  l.owner.store(typename Env::Thread{}, std::memory_order_relaxed);
  if (l.word.exchange(0, std::memory_order_release) == 2) Env::Wake(l.word, 1);
}

template <typename Env>
bool HeldByCaller(const WordLock<Env>& l) {
  return l.owner.load(std::memory_order_relaxed) == Env::Self();
}

}  // namespace export_component::core

#endif
