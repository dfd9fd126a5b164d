// SPDX-License-Identifier: MIT
// For the POSIX layers: a recursive lock that is one atomic word and its holder, so that it
// needs no creating (storage that reads zero is a free lock) and holds no inner lock that a
// thread gone with a fork could have been holding. The algorithm is every POSIX system's
// (posix.cpp); how a thread that finds the word taken waits is each layer's own: Linux sleeps
// on the word itself (linux.cpp), the other systems pause until it changes (posix_generic.cpp).
#ifndef EXPORT_PLATFORM_WORD_LOCK_H
#define EXPORT_PLATFORM_WORD_LOCK_H

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace export_component::platform {

using Word = std::atomic<std::uint32_t>;

// Waits while word holds expected; may also return early, so callers check again.
void SleepWhile(Word& word, std::uint32_t expected);
// Wakes up to sleepers of the threads waiting in SleepWhile on word.
void Wake(Word& word, int sleepers);

// word: 0 free, 1 taken, 2 taken and a thread may be waiting on it, so that an uncontended
// release wakes nobody.
struct WordLock {
  Word word;
  // The holder's thread; only the holder sees its own here. A child of fork keeps the thread
  // that forked, and with it the same pthread_t, so that thread still owns what it held.
  std::atomic<pthread_t> owner;
  std::uint32_t depth;  // read and written by the holder only
};
void Acquire(WordLock& lock);
void Release(WordLock& lock);
bool HeldByCaller(const WordLock& lock);

}  // namespace export_component::platform

#endif
