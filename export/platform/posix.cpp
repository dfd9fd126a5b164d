// The component's OS services on Linux: a futex word for the lock and the events, pthreads
// for the thread, write(2) and clock_gettime. It needs glibc 2.35 or later: a thread created
// with its signal mask (2.32), and _dl_find_object (2.35).
//
// The lock and the events are nothing but atomic words that threads sleep on, so they need no
// set-up beyond zeroing, and a child of fork can have a fresh one by simply creating it again:
// there is no inner lock that a thread gone with the fork could have been holding.
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "platform.h"
#include "storage.h"

namespace export_component::platform {

namespace {

using Word = std::atomic<std::uint32_t>;
static_assert(sizeof(Word) == sizeof(std::uint32_t) && Word::is_always_lock_free,
              "the kernel sleeps on the word itself");

// Sleeps while word holds expected; may also return early, so callers check again.
void SleepWhile(Word& word, std::uint32_t expected) {
  syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void Wake(Word& word, int sleepers) {
  syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, sleepers, nullptr, nullptr, 0);
}

// A recursive lock. word: 0 free, 1 taken, 2 taken and a thread may be asleep on it, so that
// an uncontended release makes no system call.
struct PosixLock {
  Word word;
  // The holder's thread; only the holder sees its own here. A child of fork keeps the thread
  // that forked, and with it the same pthread_t, so that thread still owns what it held.
  std::atomic<pthread_t> owner;
  std::uint32_t depth;             // read and written by the holder only
};

struct PosixEvent {
  Word set;  // 0, then 1 for good
};

void* RunThread(void* entry) {
  reinterpret_cast<void (*)()>(entry)();
  return nullptr;
}

}  // namespace

void Create(Lock& lock) { Emplace<PosixLock>(lock); }

namespace {

void Acquire(PosixLock& l) {
  const pthread_t self = pthread_self();
  if (l.owner.load(std::memory_order_relaxed) == self) {
    ++l.depth;
    return;
  }
  std::uint32_t state = 0;
  if (!l.word.compare_exchange_strong(state, 1, std::memory_order_acquire)) {
    if (state != 2) state = l.word.exchange(2, std::memory_order_acquire);
    while (state != 0) {
      SleepWhile(l.word, 2);
      state = l.word.exchange(2, std::memory_order_acquire);
    }
  }
  l.owner.store(self, std::memory_order_relaxed);
  l.depth = 1;
}

void Release(PosixLock& l) {
  if (--l.depth != 0) return;
  l.owner.store(pthread_t{}, std::memory_order_relaxed);
  if (l.word.exchange(0, std::memory_order_release) == 2) Wake(l.word, 1);
}

}  // namespace

void Acquire(Lock& lock) { Acquire(Held<PosixLock>(lock)); }
void Release(Lock& lock) { Release(Held<PosixLock>(lock)); }

// A PosixLock whose storage reads zero is a free one, so the guard is that lock, never created.
void HoldOffForks(ForkGuard& guard) { Acquire(Held<PosixLock>(guard)); }
void AllowForks(ForkGuard& guard) { Release(Held<PosixLock>(guard)); }

bool Create(Event& event) {
  Emplace<PosixEvent>(event);
  return true;
}

bool Set(Event& event) {
  auto& e = Held<PosixEvent>(event);
  e.set.store(1, std::memory_order_release);
  Wake(e.set, INT_MAX);
  return true;
}

void Wait(Event& event) {
  auto& e = Held<PosixEvent>(event);
  while (e.set.load(std::memory_order_acquire) == 0) SleepWhile(e.set, 0);
}

int StartThread(void (*entry)()) {
  // Detached, so that the thread's resources go once it ends; nothing ever joins it.
  pthread_attr_t attributes;
  if (const int error = pthread_attr_init(&attributes); error != 0) return error;
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  // Every signal that can be blocked is blocked on the thread from its first instruction, so
  // that a signal sent to the process is never delivered to a thread the host does not know:
  // a host that blocks a signal in main and takes it with sigwait must not have it run its
  // default action here. The mask is part of the attributes, so the creating thread's own
  // mask is never touched, and the C library sets it where the new thread starts, where it
  // sets one anyway: it costs no system call. The C library keeps its internal signals out.
  sigset_t everySignal;
  sigfillset(&everySignal);
  if (const int error = pthread_attr_setsigmask_np(&attributes, &everySignal); error != 0) {
    pthread_attr_destroy(&attributes);
    return error;
  }
  pthread_t thread;
  const int error = pthread_create(&thread, &attributes, RunThread, reinterpret_cast<void*>(entry));
  pthread_attr_destroy(&attributes);
  return error;
}

void YieldTimeSlice() { sched_yield(); }

void ForgetInChildren(void* memory, std::size_t size) {
  // Fails on kernels before 4.14, and where the page is larger than the memory; the child's
  // fork handler zeroes it then.
  if (getauxval(AT_PAGESZ) == kPageSize) madvise(memory, size, MADV_WIPEONFORK);
}

void KeepLoaded() {
  // A process without a dynamic loader, a fully static executable, unloads nothing.
  if (getauxval(AT_BASE) == 0) return;
  dl_find_object found;
  if (_dl_find_object(reinterpret_cast<void*>(&KeepLoaded), &found) != 0 ||
      found.dlfo_link_map == nullptr || found.dlfo_link_map->l_name[0] == '\0') {
    return;  // the executable itself, which stays until the process ends
  }
  // Looked up rather than linked, since linking dlopen into a fully static executable, which
  // never gets here, makes the linker warn. The object is opened again by the name it was
  // loaded under, which finds it without a search; the handle is never closed, and
  // RTLD_NODELETE keeps the object even if the host closes its own more often than it opened it.
  using Open = void* (*)(const char*, int);
  if (const auto open = reinterpret_cast<Open>(dlsym(RTLD_DEFAULT, "dlopen")); open != nullptr) {
    open(found.dlfo_link_map->l_name, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
  }
}

bool HoldsLoaderLock() {
  // glibc's loader holds its lock while a shared object's constructors run, but a new thread
  // does not need it to start, so waiting there ends.
  return false;
}

void OnFork(void (*prepare)(), void (*parent)(), void (*child)()) {
  // Fails only when no memory is left for the entry, and then nothing better can be done.
  pthread_atfork(prepare, parent, child);
}

namespace {

// The signals that a write to standard error raises when it fails: SIGPIPE for a pipe whose
// reader has gone (EPIPE), SIGXFSZ for a file at the process's file size limit (EFBIG). Either
// ends the process unless the host has chosen otherwise.
//
// On Linux a signal set is an array of words with signal n at bit n - 1 of the first, so the
// set is a constant, with nothing to build at each write or at start-up.
constexpr unsigned long Bit(int signal) { return 1UL << (signal - 1); }
constexpr sigset_t writeSignals = {{Bit(SIGPIPE) | Bit(SIGXFSZ)}};

// What a write has to undo if the thread is cancelled in it.
struct HeldForWrite {
  sigset_t previousMask;
  Lock* lock;
};

void UndoOnCancel(void* held) {
  auto& h = *static_cast<HeldForWrite*>(held);
  pthread_sigmask(SIG_SETMASK, &h.previousMask, nullptr);
  Release(*h.lock);
}

// Writes until every byte is out or the stream fails; a short write (a signal that came once
// some bytes were out, a file that reached its size limit) goes on with the rest, and EINTR
// tries again. Returns 0, or the error number of the failed write. write(2) is a cancellation
// point, as a host that cancels a thread stuck on a full pipe needs it to be.
int WriteWhole(const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t written = write(STDERR_FILENO, bytes, size);
    if (written > 0) {
      bytes += written;
      size -= static_cast<std::size_t>(written);
    } else if (written == 0) {
      return 0;  // the stream takes nothing more and gives no error: nothing is left to try
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

// Takes back the pending signal, which the write raised on this thread. Through the system
// call itself, because the C library's sigtimedwait is a cancellation point: a thread cancelled
// there would leave the signal pending on a mask about to be restored, to be delivered then.
void TakeBack(int signal) {
  const sigset_t only = {{Bit(signal)}};
  const timespec noWait{};
  constexpr long kKernelSetSize = _NSIG / 8;
  while (syscall(SYS_rt_sigtimedwait, &only, nullptr, &noWait, kKernelSetSize) < 0 &&
         errno == EINTR) {
  }
}

bool Pending(int signal) {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, signal);
}

}  // namespace

void WriteToStandardError(const char* bytes, std::size_t size, Lock& held) {
  // The write must just fail, as on Windows, without touching the host's signal dispositions:
  // the write's signals are blocked on this thread for the write, and one that the write
  // raised is taken back before the mask is restored. If the host blocks one of them itself,
  // one that was pending before belongs to the host and is left alone.
  HeldForWrite undo{{}, &held};
  pthread_sigmask(SIG_BLOCK, &writeSignals, &undo.previousMask);
  const bool pipePendingBefore = sigismember(&undo.previousMask, SIGPIPE) && Pending(SIGPIPE);
  const bool sizePendingBefore = sigismember(&undo.previousMask, SIGXFSZ) && Pending(SIGXFSZ);

  // A thread cancelled in the write goes with nothing of the component's held: its mask back
  // and the lock released. The handler is the C library's setjmp form, as the component is
  // built without exceptions, so it needs nothing of the C++ run time.
  int failure;
  pthread_cleanup_push(UndoOnCancel, &undo);
  failure = WriteWhole(bytes, size);
  pthread_cleanup_pop(0);

  if (failure == EPIPE && !pipePendingBefore) TakeBack(SIGPIPE);
  if (failure == EFBIG && !sizePendingBefore) TakeBack(SIGXFSZ);
  pthread_sigmask(SIG_SETMASK, &undo.previousMask, nullptr);
}

void AbortProcess() { std::abort(); }

WallTime ReadWallClock() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // tv_nsec is always in [0, 1e9), so tv_sec is already rounded down.
  return {static_cast<std::int64_t>(now.tv_sec), static_cast<std::int32_t>(now.tv_nsec)};
}

}  // namespace export_component::platform
