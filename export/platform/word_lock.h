// SPDX-License-Identifier: MIT
// For the POSIX layers: the core's word lock (core/word_lock.h) over pthreads. The algorithm
// is every POSIX system's; how a thread that finds the word taken waits is each layer's own:
// Linux sleeps on the word itself (linux.cpp), the other systems pause until it changes
// (posix_generic.cpp).
#ifndef EXPORT_PLATFORM_WORD_LOCK_H
#define EXPORT_PLATFORM_WORD_LOCK_H

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "core/environment.h"
#include "core/word_lock.h"

namespace export_component::platform {

using Word = std::atomic<std::uint32_t>;

// Waits while word holds expected; may also return early, so callers check again.
void SleepWhile(Word& word, std::uint32_t expected);
// Wakes up to sleepers of the threads waiting in SleepWhile on word.
void Wake(Word& word, int sleepers);

struct PosixThreads : core::StandardMemory {
  using Thread = pthread_t;
  static Thread Self() { return pthread_self(); }
  static void SleepWhile(Word& word, std::uint32_t expected) {
    platform::SleepWhile(word, expected);
  }
  static void Wake(Word& word, int sleepers) { platform::Wake(word, sleepers); }
};

using WordLock = core::WordLock<PosixThreads>;

}  // namespace export_component::platform

#endif
