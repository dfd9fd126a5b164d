// SPDX-License-Identifier: MIT
// What the component's OS services take from Linux itself: futex words for the word lock and
// the events, which a thread sleeps on in the kernel, MADV_WIPEONFORK for the memory that
// every child of fork reads as zero, and the kernel's calls themselves for the rare paths
// (posix_calls.h).
#include <errno.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "core/futex_event.h"
#include "platform.h"
#include "posix_calls.h"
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

namespace {

// The running kernel's page size. No Linux kernel has pages smaller than 4 KiB, so where the
// architecture's largest is 4 KiB that is the size, and nothing needs asking.
std::size_t PageSize() {
  if constexpr (kMaxPageSize == 4096) {
    return kMaxPageSize;
  } else {
    return getauxval(AT_PAGESZ);
  }
}

}  // namespace

void ForgetInChildren(void* memory, std::size_t size) {
  // The kernel wipes whole pages: asked only for memory that is nothing else, so that it never
  // wipes a neighbour. Fails on kernels before 4.14 and in sandboxes that refuse madvise; the
  // child's fork handler zeroes the memory then, as it does where the page is too large. The
  // kernel's call itself, as the C library's does nothing more.
  if (IsWholePages(reinterpret_cast<std::uintptr_t>(memory), size, PageSize())) {
    syscall(SYS_madvise, memory, size, MADV_WIPEONFORK);
  }
}

namespace {

// The time that the kernel's nanosleep and rt_sigtimedwait take, two longs on every
// architecture, whatever size of time_t the C library was built with.
struct KernelTime {
  long seconds;
  long nanoseconds;
};

}  // namespace

void Pause(unsigned round) {
  if (round < kYieldingRounds) {
    syscall(SYS_sched_yield);
    return;
  }
  // The kernel's nanosleep, unlike the C library's, is no cancellation point, as a wait inside
  // Init must not be.
  const KernelTime moment{0, 50'000};
  syscall(SYS_nanosleep, &moment, nullptr);
}

std::uint64_t ProcessId() { return static_cast<std::uint64_t>(syscall(SYS_getpid)); }

namespace {

// The kernel's signal sets are _NSIG - 1 bits, in the layout that glibc's and musl's sigset_t
// begin with: signal n is bit n - 1, of the first word for every signal below 32.
constexpr std::size_t kKernelSignalSetSize = _NSIG / 8;

sigset_t Only(int signal) {
  sigset_t set{};
  const unsigned long bit = 1UL << (signal - 1);
  std::memcpy(&set, &bit, sizeof bit);
  return set;
}

}  // namespace

bool IsPending(int signal) {
  sigset_t pending{};
  syscall(SYS_rt_sigpending, &pending, kKernelSignalSetSize);
  unsigned long first;
  std::memcpy(&first, &pending, sizeof first);
  return (first >> (signal - 1) & 1) != 0;
}

void TakeBack(int signal) {
  // A wait of no time: the signal if it is pending, else nothing. EINTR is a handler of another
  // signal that ran first.
  const sigset_t only = Only(signal);
  const KernelTime noTime{0, 0};
  while (syscall(SYS_rt_sigtimedwait, &only, nullptr, &noTime, kKernelSignalSetSize) < 0 &&
         errno == EINTR) {
  }
}

ssize_t WriteUncancellable(const char* bytes, std::size_t size) {
  return syscall(SYS_write, STDERR_FILENO, bytes, size);
}

}  // namespace export_component::platform
