// SPDX-License-Identifier: MIT
// What the component's OS services take from Linux itself: futex words for the word lock and
// the events, which a thread sleeps on in the kernel, and MADV_WIPEONFORK for the memory that
// every child of fork reads as zero.
#include <linux/futex.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#include "core/futex_event.h"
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

using FutexEvent = core::FutexEvent<PosixThreads>;

bool Create(Event& event) {
  Emplace<FutexEvent>(event);
  return true;
}

bool Set(Event& event) {
  core::Set(Held<FutexEvent>(event));
  return true;
}

void Wait(Event& event) { core::Wait(Held<FutexEvent>(event)); }

void ForgetInChildren(void* memory, std::size_t size) {
  // The kernel wipes whole pages: asked only for memory that is nothing else, so that it never
  // wipes a neighbour. Fails on kernels before 4.14 and in sandboxes that refuse madvise; the
  // child's fork handler zeroes the memory then, as it does where the page is too large.
  if (IsWholePages(reinterpret_cast<std::uintptr_t>(memory), size, getauxval(AT_PAGESZ))) {
    madvise(memory, size, MADV_WIPEONFORK);
  }
}

}  // namespace export_component::platform
