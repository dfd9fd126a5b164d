// SPDX-License-Identifier: MIT
// The operating-system services the component is built on, implemented once per kind of
// system and chosen by the build: win32.cpp on Windows; on POSIX systems posix.cpp, which
// every one of them shares, with the lock, the events, the fork guard and the memory that
// children forget from linux.cpp (futex words, MADV_WIPEONFORK) or, on the other systems,
// from posix_generic.cpp (pthreads alone). A test can link its own implementation instead.
//
// A Lock or an Event is storage for the platform's own object, created in place, so that the
// component can keep them in static storage: no allocation at start-up, and no destructor to
// run while another thread may still use them during exit. They are never destroyed. Creating
// one again in the child of a fork, where no other thread is left to use it, gives a fresh one.
// On POSIX a Lock needs no creating: storage that reads zero is a free lock, which is what a
// thread that a fork carried into a child finds where the child forgot the lock's memory.
#ifndef EXPORT_PLATFORM_PLATFORM_H
#define EXPORT_PLATFORM_PLATFORM_H

#include <cstddef>
#include <cstdint>

namespace export_component::platform {

// A lock that the thread holding it may take again; it is free once released as often as
// it was taken.
struct Lock {
  alignas(16) unsigned char storage[64];
};
void Create(Lock& lock);
void Acquire(Lock& lock);
void Release(Lock& lock);

// A manual-reset event: created unset; once set it stays set, and setting it releases every
// waiter at once.
struct Event {
  alignas(16) unsigned char storage[96];
};
// Returns false if the system cannot create one.
bool Create(Event& event);
// Returns false if the system could not set it.
bool Set(Event& event);
// Returns once the event is set, at once if it is set already. It also returns if the event's
// storage comes to read zero, as in the child of a fork that forgot it (ForgetInChildren),
// where nobody is left to set it: a thread that a signal handler's fork took into the child
// in the middle of its wait does not sleep for ever. (Not on posix_generic.cpp, whose wait on
// a condition variable cannot see its storage change under it.)
void Wait(Event& event);

// Runs entry on a new thread and returns without waiting for it. On POSIX the thread has a
// small stack of its own (256 KiB, or the system's default where that is refused), not one as
// large as the stack limit, so that a sandbox's limits on the address space do not keep it from
// being created; Windows reserves the executable's default and commits as it is used. On POSIX
// the thread has every signal that can be blocked blocked from its first instruction, and the
// calling thread's mask is left as it is: a signal sent to the process goes to one of the
// host's own threads. Returns 0, or the error number that the failed creation left.
int StartThread(void (*entry)());

// Lets other threads run before the caller, which waits for one of them, checks again; round
// counts the caller's checks so far, from 0. The first rounds give up the time slice; later
// ones sleep for a moment, since giving up the time slice lets only threads of the caller's own
// priority run: a real-time waiter would keep a thread of lower priority that it waits for off
// its CPU for as long as it kept yielding. It is no cancellation point.
void Pause(unsigned round);
// The rounds in which Pause gives up the time slice, enough for the short stretches that the
// component waits for, before it sleeps.
inline constexpr unsigned kYieldingRounds = 16;

// The largest memory page of the architecture, to which ForgetInChildren's memory is aligned
// and sized, so that the wipe of its pages never reaches a neighbour's data: arm64 kernels can
// be built for pages of 4, 16 or 64 KiB and POWER's for 4 or 64 KiB (Debian's default kernel
// for either uses 4 KiB; its -16k and -64k kernels the others, and other distributions' POWER
// kernels 64 KiB); on x86, 32-bit Arm, s390x and RISC-V Linux they are always 4 KiB.
#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86) || \
    defined(__arm__) || defined(__s390__) || defined(__riscv)
inline constexpr std::size_t kMaxPageSize = 4096;
#else
inline constexpr std::size_t kMaxPageSize = 65536;
#endif

// Whether size bytes at address are whole pages of pageSize, which a wipe can cover without
// touching anything beside them: false for a page size larger than the memory or one it is not
// aligned to.
constexpr bool IsWholePages(std::uintptr_t address, std::size_t size, std::size_t pageSize) {
  return pageSize != 0 && size != 0 && address % pageSize == 0 && size % pageSize == 0;
}

// Makes the memory read zero in every child of fork, whatever moment it is forked at, where the
// system can: Linux 4.14 and later (MADV_WIPEONFORK), when the memory is whole pages of the
// running kernel's page size (IsWholePages), unless a sandbox refuses it. Where it cannot
// (older kernels, such sandboxes, a page larger than kMaxPageSize, posix_generic.cpp), the
// child's fork handler has to zero it, and a fork that runs no handlers (_Fork, a raw clone)
// leaves the child a copy. Windows has no fork, and there it does nothing.
void ForgetInChildren(void* memory, std::size_t size);

// Keeps the executable or shared object that holds the component loaded until the process
// ends, so that no thread is left running code of an object that is gone.
void KeepLoaded();

// Whether a new thread needs the loader lock before it runs any of the component's code, as on
// Windows, where it takes the lock to tell the DLLs that it attaches: then it cannot begin while
// another thread holds that lock, which a DLL's start-up code does, however long it waits there
// (for a lock of the host's, say). Always false on POSIX, where a thread begins at once.
bool NewThreadsNeedTheLoaderLock();

// Whether the process is ending (Windows: exit has ended every other thread and the DLLs'
// detach code runs). A thread that was to do something is gone then, and nothing that waits
// for it may wait. Always false on POSIX, where exit ends no thread before the exit handlers.
bool ProcessIsExiting();

// Keeps fork out of a stretch of code: a fork whose prepare handler (OnFork) holds forks off
// waits until no thread is inside one, and while it holds them off no thread enters. The
// thread that holds them off may do so again, and allows them as often. It needs no creating:
// storage that reads zero is a guard that nobody holds, which is what a child of fork finds
// where ForgetInChildren zeroed it. Windows has no fork, and there these do nothing.
struct ForkGuard {
  alignas(16) unsigned char storage[64];
};
void HoldOffForks(ForkGuard& guard);
void AllowForks(ForkGuard& guard);
// Whether the calling thread holds forks off with the guard: a fork's prepare handler asks,
// in case the fork comes from a signal handler that interrupted this thread inside the
// stretch. Always false on Windows.
bool CallerHoldsForksOff(ForkGuard& guard);

// Has fork run prepare in the forking thread just before, then parent in the parent or child
// in the child just after. Windows has no fork, and there it does nothing.
void OnFork(void (*prepare)(), void (*parent)(), void (*child)());
// Whether OnFork may be called from inside a fork handler: a C library that holds its lock on
// the handlers from a fork's first prepare handler to its last parent or child handler makes a
// registration from inside one wait for ever for the fork it is in, and so one by another
// thread that the handler waits for. glibc from 2.36 lets go of it around each handler, and
// Windows registers nothing; glibc before (from 2.28) and musl hold it, and any other system is
// taken to, as none is known to let go of it.
bool ForkHandlersMayRegister();

// The calling process's id, which a child of fork has one of its own of.
std::uint64_t ProcessId();

// Hands the bytes to the standard error handle, unbuffered, and returns once every byte is
// out or the stream has failed: a short write goes on with the rest. The caller holds held,
// and the bytes of writes made under one lock never interleave. A failed write is neither
// reported nor allowed to end the process (on POSIX: SIGPIPE and SIGXFSZ).
//
// On POSIX the write is a cancellation point, so that a host can cancel a thread stuck on a
// full pipe: a thread cancelled in it releases held once and has its signal mask back before
// it goes. Windows has no cancellation, and there held is only the caller's.
void WriteToStandardError(const char* bytes, std::size_t size, Lock& held);

// Ends the process abnormally, as abort() does, with no message of the C run time's own. A line,
// if given, goes to the standard error handle first in writes of its own, past the C library's
// buffer, which abort does not flush: a host may have made standard error fully buffered. Its
// "\n" is the platform's line end.
[[noreturn]] void AbortProcess(const char* line = nullptr);

// A wall-clock reading: the whole seconds since 1970-01-01 00:00:00 UTC, rounded down
// (negative before it), and the nanoseconds within that second, in [0, 1e9).
struct WallTime {
  std::int64_t seconds;
  std::int32_t nanoseconds;
};
WallTime ReadWallClock();

}  // namespace export_component::platform

#endif
