// SPDX-License-Identifier: MIT
// A platform for tests, linked in place of the real one. It is built on the standard library
// and lets a test hold component initialisation at two points, watch who waits, see what was
// written to standard error, and line up the race to create the readiness objects.
//
// The initialisation thread is held before it starts until StartInitialisation(), and again
// in its clock read until ReleaseClock(), so a test decides when each stage is reached. A
// write to standard error can be held too, to keep the print lock taken. On Windows the
// thread, once its entry has returned, sleeps until the process ends it, since under Wine a
// thread still ending as its process is terminated can crash the process.
//
// The fake survives fork: in the child its own lock is made afresh and everything it has
// counted and recorded starts again from nothing, while the holds stay as the parent set them;
// only the fork handlers registered, which a child inherits, are counted on.
//
// FAKE_PLATFORM_FAIL, read from the environment, makes one call fail:
//   create-event       Create(Event&) returns false
//   create-event:N     the Nth Create(Event&) of the process returns false, the others succeed
//   start-thread:N     StartThread returns the error number N
//   set-event          Set returns false
#ifndef TESTS_SUPPORT_FAKE_PLATFORM_H
#define TESTS_SUPPORT_FAKE_PLATFORM_H

#include <chrono>
#include <functional>
#ifndef _WIN32
#include <sys/types.h>
#endif
#include <string>

#include "platform/platform.h"

namespace fake_platform {

namespace platform = export_component::platform;

// The reading that the clock returns once released, unless a test sets another.
inline constexpr platform::WallTime kClockReading{1700000000, 123456789};

void StartInitialisation();
void ReleaseClock();
// Both of the above: initialisation runs through.
void ReleaseInitialisation();
void SetClockReading(platform::WallTime reading);

// From now on writes to standard error wait, each after it has started, until ReleaseWrites().
// The wait is a cancellation point (POSIX): a thread cancelled in it releases the lock that
// the write was given and leaves nothing of its write behind, as the real write does.
void HoldWrites();
void ReleaseWrites();

// From now on every Set(Event&) waits, before it sets the event, until ReleaseSets(): the
// moment between a stage's store and its event's setting stays open.
void HoldSets();
void ReleaseSets();

// The initialisation thread, once it has released a Lock for the first time (the lock of the
// done flag, as it marks run-time readiness), waits there until ReleaseTheThread().
void HoldTheThreadAfterItsFirstRelease();
void ReleaseTheThread();

// From now on the component's registration of its fork handlers waits, before it registers
// them, until ReleaseForkRegistration().
void HoldForkRegistration();
void ReleaseForkRegistration();

// From now on ForkHandlersMayRegister() is false, as with a C library that holds its lock on
// the fork handlers across a fork (musl): only the component's start-up routine registers them.
void RegisterFromTheStartUpRoutineOnly();

// From now on NewThreadsNeedTheLoaderLock() is true, as on Windows, where a new thread takes the
// loader lock before it runs: a held initialisation thread stands for one that cannot begin while
// another thread holds that lock.
void NeedTheLoaderLockForNewThreads();

// From now on ProcessIsExiting() is true, as once ExitProcess has ended every other thread:
// a held initialisation thread, never released after this, stands for one that exit ended.
void EndProcess();

// From now on the first Create(Event&) call waits until another thread either yields while it
// finds creation in progress or calls Create(Event&) too.
void HoldCreationUntilContended();

// The next time the calling thread takes a Lock, check runs on it first. A caller that finds
// the component ready takes the print lock before anything else of the fake's: there check
// reads what init wrote while only the component orders the caller after init. A thread that
// ends without taking a Lock leaves its check unrun and unfreed.
void BeforeTheNextLockIsTaken(std::function<void()> check);

// The calling thread's next ProcessId() call waits there until ReleaseProcessId(). Armed just
// before the thread forks, it holds the fork inside the component's prepare handler, at the
// moment that handler asks the process's id.
void HoldMyNextProcessId();
void ReleaseProcessId();

#ifndef _WIN32
// From now on a child of fork gets a copy of the memory that the component asked children to
// forget, as on a kernel or in a sandbox without MADV_WIPEONFORK: only the fork handlers can
// zero it then.
void KeepForgottenMemoryInChildren();

// fork as one that began before the component registered its fork handlers: none of the
// component's handlers run, while the fake's own state is kept sound in both processes.
pid_t ForkWithoutTheComponentsHandlers();
#endif

struct Counts {
  int waiting;                // threads blocked in Wait on an unset event
  int waitCalls;              // Wait calls so far
  int yields;                 // Pause calls so far
  int creatingThreads;        // distinct threads that have called Create(Event&)
  bool clockRead;             // the initialisation thread has reached its clock read
  int threadsStarted;         // StartThread calls that created a thread
  int threadsEnded;           // started threads whose entry has returned
  int locksCreated;           // Create(Lock&) calls
  int lockWaits;              // Acquire calls that found the lock held by another thread
  int writesHeld;             // writes waiting for ReleaseWrites()
  int writes;                 // writes to standard error that have ended
  int setsHeld;               // Set calls waiting for ReleaseSets()
  bool threadHeldAfterRelease;  // the thread waits after its first release of a Lock
  int forkRegistrationsHeld;  // OnFork calls waiting for ReleaseForkRegistration()
  int forks;                  // forks that this process has come back from as the parent
  int keptLoaded;             // KeepLoaded calls
  int forkHandlerSets;        // sets of fork handlers registered, a parent's included
  bool writesOverlapped;      // two writes to standard error were ever in progress at once
  int processIdCalls;         // ProcessId calls so far: only a fork under way asks it
  int processIdsHeld;         // ProcessId calls waiting for ReleaseProcessId()
};
Counts Snapshot();

// Blocks until condition holds of the counts; they are checked after every change.
void WaitUntil(const std::function<bool(const Counts&)>& condition);
// The same, but gives up after timeOut and returns whether the condition held: for a start-up
// routine, which runs in every run of a test program, the one that only lists its tests too.
bool WaitUntil(const std::function<bool(const Counts&)>& condition, std::chrono::seconds timeOut);

// Everything written to standard error so far, in order.
std::string StandardError();

}  // namespace fake_platform

#endif
