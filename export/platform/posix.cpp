// SPDX-License-Identifier: MIT
// The component's OS services that every POSIX system shares: the thread, the recursive word
// lock and the lock and fork guard made of it, the fork handlers, keeping the component's object
// loaded, the write to standard error, the clock. How a thread waits for the word lock, the
// events, the memory that children forget, and the calls of the rare paths (a pause, the
// process's id, the signals of a failed write, the fatal line) are each system's own: linux.cpp
// or posix_generic.cpp.
//
// Two newer calls are used where the C library has them, with a fallback that keeps the same
// guarantee where it does not (glibc before 2.32 and 2.35, musl, the other systems); the build
// says which, and can be told to take the fallbacks: pthread_attr_setsigmask_np (glibc 2.32),
// _dl_find_object (glibc 2.35).
#include <dlfcn.h>
#include <errno.h>
#ifdef __GLIBC__
#include <gnu/libc-version.h>
#endif
#if EXPORT_HAVE_DL_FIND_OBJECT
#include <link.h>
#endif
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform.h"
#include "posix_calls.h"
#include "storage.h"
#include "word_lock.h"

#if __has_include(<sys/auxv.h>)
#include <sys/auxv.h>
#endif

// The dynamic loader's calls are referred to weakly, so that a fully static executable, which
// has no loader and unloads nothing, needs none of the loader's code for the component: there
// they may read as null. Wherever an object can be unloaded they are there: it was loaded by
// dlopen, which the process has therefore linked (before glibc 2.34, from libdl). dlopen itself
// is looked up rather than named, since a static link that names it makes the linker warn,
// even weakly. The shared library, which the loader never unloads, needs none of them.
#if !EXPORT_NEVER_UNLOADED
#pragma weak dlsym
#pragma weak dladdr
#if EXPORT_HAVE_DL_FIND_OBJECT
#pragma weak _dl_find_object
#endif
#endif

namespace export_component::platform {

// A WordLock whose storage reads zero is a free one, so the lock and the guard are that lock,
// and creating one only zeroes it.
void Create(Lock& lock) { Emplace<WordLock>(lock); }
void Acquire(Lock& lock) { core::Acquire(Held<WordLock>(lock)); }
void Release(Lock& lock) { core::Release(Held<WordLock>(lock)); }

void HoldOffForks(ForkGuard& guard) { core::Acquire(Held<WordLock>(guard)); }
void AllowForks(ForkGuard& guard) { core::Release(Held<WordLock>(guard)); }
bool CallerHoldsForksOff(ForkGuard& guard) { return core::HeldByCaller(Held<WordLock>(guard)); }

namespace {

void* RunThread(void* entry) {
  reinterpret_cast<void (*)()>(entry)();
  return nullptr;
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define EXPORT_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define EXPORT_SANITIZED 1
#endif

// The thread runs the component's own code alone, which needs a few KiB of stack. Left to the
// default, glibc would make its stack as large as RLIMIT_STACK: 8 MiB of address space at
// least, and none at all where a sandbox limits the address space to the stack limit or the
// stack limit is very large. glibc takes the static TLS out of the stack too, so this leaves
// room for a host's. It is a whole number of pages of every size, and above the least that any
// system asks. The sanitizers' run times need more, and have the default.
#ifdef EXPORT_SANITIZED
constexpr std::size_t kThreadStack = 0;
#else
constexpr std::size_t kThreadStack = 256 * 1024;
#endif

// StartThread with a stack of the given size, or of the system's default for 0.
int StartThreadWithStack(void (*entry)(), std::size_t stack) {
  // Detached, so that the thread's resources go once it ends; nothing ever joins it.
  pthread_attr_t attributes;
  if (const int error = pthread_attr_init(&attributes); error != 0) return error;
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (stack != 0) pthread_attr_setstacksize(&attributes, stack);
  // Every signal that can be blocked is blocked on the thread from its first instruction, so
  // that a signal sent to the process is never delivered to a thread the host does not know:
  // a host that blocks a signal in main and takes it with sigwait must not have it run its
  // default action here. The C library keeps its internal signals out.
  sigset_t everySignal;
  sigfillset(&everySignal);
  pthread_t thread;
  void* const argument = reinterpret_cast<void*>(entry);
#if EXPORT_HAVE_PTHREAD_ATTR_SETSIGMASK_NP
  // The mask is part of the attributes, so the creating thread's own mask is never touched,
  // and the C library sets it where the new thread starts, where it sets one anyway: it costs
  // no system call.
  int error = pthread_attr_setsigmask_np(&attributes, &everySignal);
  if (error == 0) error = pthread_create(&thread, &attributes, RunThread, argument);
#else
  // A new thread starts with its creator's mask: every signal is blocked on the creating
  // thread for the creation, and its own mask is then put back exactly. A signal that comes
  // meanwhile waits for it, pending.
  sigset_t creatorsMask;
  pthread_sigmask(SIG_SETMASK, &everySignal, &creatorsMask);
  const int error = pthread_create(&thread, &attributes, RunThread, argument);
  pthread_sigmask(SIG_SETMASK, &creatorsMask, nullptr);
#endif
  pthread_attr_destroy(&attributes);
  return error;
}

}  // namespace

int StartThread(void (*entry)()) {
  const int error = StartThreadWithStack(entry, kThreadStack);
  // A stack too small for a host's static TLS: the system's default, as with no size given.
  if (error == EINVAL && kThreadStack != 0) return StartThreadWithStack(entry, 0);
  return error;
}

#if !EXPORT_NEVER_UNLOADED
namespace {

// The name the object that holds the component was loaded under, or null if it has none
// (the executable) or the loader is not there to say.
const char* NameOfThisObject() {
  void* const address = reinterpret_cast<void*>(&NameOfThisObject);
#if EXPORT_HAVE_DL_FIND_OBJECT
  // Looks the address up in the loader's table of objects, without searching any symbol.
  dl_find_object found;
  if (_dl_find_object == nullptr || _dl_find_object(address, &found) != 0 ||
      found.dlfo_link_map == nullptr) {
    return nullptr;
  }
  return found.dlfo_link_map->l_name;
#else
  Dl_info found;
  if (dladdr == nullptr || dladdr(address, &found) == 0) return nullptr;
#ifdef AT_PHDR
  // Some loaders name the executable by its path (musl); opening that again finds nothing,
  // after a file system look-up. The executable is the object that holds its program headers.
  Dl_info executable;
  if (dladdr(reinterpret_cast<void*>(getauxval(AT_PHDR)), &executable) != 0 &&
      executable.dli_fbase == found.dli_fbase) {
    return nullptr;
  }
#endif
  return found.dli_fname;
#endif
}

}  // namespace
#endif

// One definition for both builds, so that its counts merge in the coverage build.
void KeepLoaded() {
#if EXPORT_NEVER_UNLOADED
  // The object was linked for the loader never to unload it (-z nodelete): it stays, whatever
  // the host closes, with nothing to do here.
#else
#ifdef AT_BASE
  // A process without a dynamic loader, a fully static executable, unloads nothing.
  if (getauxval(AT_BASE) == 0) return;
#endif
  const char* const name = NameOfThisObject();
  if (name == nullptr || name[0] == '\0') return;  // the executable stays until the end anyway
  using Open = void* (*)(const char*, int);
  const auto open =
      dlsym == nullptr ? nullptr : reinterpret_cast<Open>(dlsym(RTLD_DEFAULT, "dlopen"));
  if (open == nullptr) return;
  // Opened again by the name it was loaded under, which finds it without a search; the handle
  // is never closed, and RTLD_NODELETE keeps the object even if the host closes its own more
  // often than it opened it. The executable, if the loader names it so, is found by no name
  // and this does nothing.
  open(name, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
#endif
}

bool NewThreadsNeedTheLoaderLock() {
  // The loader holds its lock while a shared object's constructors run, but a new thread does
  // not need it to start, so waiting for one ends.
  return false;
}

bool ProcessIsExiting() {
  // exit runs the exit handlers with every thread still there.
  return false;
}

void OnFork(void (*prepare)(), void (*parent)(), void (*child)()) {
  // Fails only when no memory is left for the entry, and then nothing better can be done.
  pthread_atfork(prepare, parent, child);
}

#ifdef __GLIBC__
namespace {

// The decimal number at text, which it moves past.
unsigned ReadNumber(const char*& text) {
  unsigned number = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    number = number * 10 + static_cast<unsigned>(*text - '0');
  }
  return number;
}

}  // namespace
#endif

bool ForkHandlersMayRegister() {
#ifdef __GLIBC__
  // The glibc that the process runs with, not the one it was built against: its bug 27054,
  // mended in 2.36, had a handler's pthread_atfork wait for the fork's own lock.
  const char* version = gnu_get_libc_version();
  const unsigned major = ReadNumber(version);
  if (*version == '.') ++version;
  const unsigned minor = ReadNumber(version);
  return major > 2 || (major == 2 && minor >= 36);
#else
  return false;
#endif
}

namespace {

// The signals that a write to standard error raises when it fails: SIGPIPE for a pipe whose
// reader has gone (EPIPE), SIGXFSZ for a file at the process's file size limit (EFBIG). Either
// ends the process unless the host has chosen otherwise.
#ifdef __linux__
// Linux's signal sets have the kernel's layout in every C library (glibc, musl): signal n is bit
// n - 1 of the first word, for every signal below 32 on every architecture. So the write's set
// is a constant, and whether a mask holds one of its signals is one test of a word, where the
// calls would check each signal number at every write.
constexpr unsigned long kWriteSignalBits = (1UL << (SIGPIPE - 1)) | (1UL << (SIGXFSZ - 1));
constexpr sigset_t kWriteSignals{{kWriteSignalBits}};

const sigset_t& WriteSignals(sigset_t&) { return kWriteSignals; }

unsigned long FirstWord(const sigset_t& mask) {
  unsigned long first;
  std::memcpy(&first, &mask, sizeof first);
  return first;
}

bool HoldsAWriteSignal(const sigset_t& mask) { return (FirstWord(mask) & kWriteSignalBits) != 0; }

bool Holds(const sigset_t& mask, int signal) { return (FirstWord(mask) >> (signal - 1) & 1) != 0; }
#else
const sigset_t& WriteSignals(sigset_t& built) {
  sigemptyset(&built);
  sigaddset(&built, SIGPIPE);
  sigaddset(&built, SIGXFSZ);
  return built;
}

bool HoldsAWriteSignal(const sigset_t& mask) {
  return sigismember(&mask, SIGPIPE) || sigismember(&mask, SIGXFSZ);
}

bool Holds(const sigset_t& mask, int signal) { return sigismember(&mask, signal) == 1; }
#endif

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

// write(2) to standard error, a cancellation point, as a host that cancels a thread stuck on a
// full pipe needs it to be.
ssize_t WriteCancellable(const char* bytes, std::size_t size) {
  return write(STDERR_FILENO, bytes, size);
}

// Writes until every byte is out or the stream fails; a short write (a signal that came once
// some bytes were out, a file that reached its size limit) goes on with the rest, and EINTR
// tries again. Returns 0, or the error number of the failed write.
template <ssize_t (*Write)(const char*, std::size_t)>
int WriteWhole(const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t written = Write(bytes, size);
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

}  // namespace

void WriteToStandardError(const char* bytes, std::size_t size, Lock& held) {
  // The write must just fail, as on Windows, without touching the host's signal dispositions:
  // the write's signals are blocked on this thread for the write, and one that the write
  // raised is taken back before the mask is restored. If the host blocks one of them itself,
  // one that was pending before belongs to the host and is left alone.
  sigset_t built;
  HeldForWrite undo;  // the mask is filled in by pthread_sigmask
  undo.lock = &held;
  pthread_sigmask(SIG_BLOCK, &WriteSignals(built), &undo.previousMask);
  // A host rarely blocks either, and then nothing of its can be pending for the write to leave.
  bool pipePendingBefore = false;
  bool sizePendingBefore = false;
  if (HoldsAWriteSignal(undo.previousMask)) {
    pipePendingBefore = Holds(undo.previousMask, SIGPIPE) && IsPending(SIGPIPE);
    sizePendingBefore = Holds(undo.previousMask, SIGXFSZ) && IsPending(SIGXFSZ);
  }

  // A thread cancelled in the write goes with nothing of the component's held: its mask back
  // and the lock released. The handler is the C library's setjmp form, as the component is
  // built without exceptions, so it needs nothing of the C++ run time.
  int failure;
  pthread_cleanup_push(UndoOnCancel, &undo);
  failure = WriteWhole<WriteCancellable>(bytes, size);
  pthread_cleanup_pop(0);

  // The signal that the write raised, on this thread, is taken back before the mask is
  // restored, when it would be delivered. A write can also fail with EFBIG without raising one
  // (a file at its file system's largest size): then there is none to take.
  if (failure != 0) {
    if (failure == EPIPE && !pipePendingBefore) TakeBack(SIGPIPE);
    if (failure == EFBIG && !sizePendingBefore) TakeBack(SIGXFSZ);
  }
  pthread_sigmask(SIG_SETMASK, &undo.previousMask, nullptr);
}

void AbortProcess(const char* line) {
  if (line != nullptr) {
    // The process ends here, so the write's signals stay blocked, and the write is no
    // cancellation point: a reader that has gone or a file at its limit ends it by abort all
    // the same. The length is counted here rather than by strlen, which only this path would
    // need (a loop that GCC does not make a call of strlen).
    sigset_t signals;
    pthread_sigmask(SIG_BLOCK, &WriteSignals(signals), nullptr);
    const char* end = line;
    while (*end != '\0') ++end;
    WriteWhole<WriteUncancellable>(line, static_cast<std::size_t>(end - line));
  }
  std::abort();
}

WallTime ReadWallClock() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // tv_nsec is always in [0, 1e9), so tv_sec is already rounded down.
  return {static_cast<std::int64_t>(now.tv_sec), static_cast<std::int32_t>(now.tv_nsec)};
}

}  // namespace export_component::platform
