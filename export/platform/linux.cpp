// SPDX-License-Identifier: MIT
// What the component's OS services take from Linux itself: futex words for the word lock and
// the events, which a thread sleeps on in the kernel, and MADV_WIPEONFORK for the memory that
// every child of fork reads as zero.
//
// The events are nothing but atomic words, like the lock, so they need no set-up beyond their
// first value, and a child of fork can have a fresh one by simply creating it again: there is
// no inner lock that a thread gone with the fork could have been holding.
#include <linux/futex.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

#include "platform.h"
#include "storage.h"
#include "word_lock.h"

namespace export_component::platform {

static_assert(sizeof(Word) == sizeof(std::uint32_t) && Word::is_always_lock_free,
              "the kernel sleeps on the word itself");

void SleepWhile(Word& word, std::uint32_t expected) {
  syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void Wake(Word& word, int sleepers) {
  syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, sleepers, nullptr, nullptr, 0);
}

namespace {

// 0 until created, so that storage that a child of fork forgot reads as no event; then unset,
// then set for good.
enum EventWord : std::uint32_t { kForgotten, kUnset, kSet };

struct FutexEvent {
  Word word{kUnset};
};

}  // namespace

bool Create(Event& event) {
  Emplace<FutexEvent>(event);
  return true;
}

bool Set(Event& event) {
  auto& e = Held<FutexEvent>(event);
  e.word.store(kSet, std::memory_order_release);
  Wake(e.word, INT_MAX);
  return true;
}

void Wait(Event& event) {
  // A sleeper whose memory the kernel wipes in a child of fork (a signal handler that forked
  // while it slept) sees kForgotten once the handler returns: the kernel checks the word again
  // when it resumes the wait, and so does this loop after an interrupted one.
  auto& e = Held<FutexEvent>(event);
  while (e.word.load(std::memory_order_acquire) == kUnset) SleepWhile(e.word, kUnset);
}

void ForgetInChildren(void* memory, std::size_t size) {
  // The kernel wipes whole pages: asked only for memory that is nothing else, so that it never
  // wipes a neighbour. Fails on kernels before 4.14 and in sandboxes that refuse madvise; the
  // child's fork handler zeroes the memory then, as it does where the page is too large.
  if (IsWholePages(reinterpret_cast<std::uintptr_t>(memory), size, getauxval(AT_PAGESZ))) {
    madvise(memory, size, MADV_WIPEONFORK);
  }
}

}  // namespace export_component::platform
