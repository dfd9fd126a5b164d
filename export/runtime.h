// SPDX-License-Identifier: MIT
// The component's run time: what the component's own code needs once it is running. It is
// started on the initialisation thread and entered from any thread that calls Init; entering
// it needs nothing of the calling thread, so there is no per-thread set-up.
#ifndef EXPORT_RUNTIME_H
#define EXPORT_RUNTIME_H

#include <cstddef>

#include "platform/platform.h"

namespace export_component::runtime {

// What the run time keeps for one process: the print lock, process-wide and taken again
// freely by the thread that holds it. It lives with the rest of the component's per-process
// state, which every child of fork sees afresh: a thread that the child does not have may hold
// it in the parent.
struct PerProcess {
  platform::Lock printLock;
};

// Opens the run time: makes its facilities usable. Called before run-time readiness is marked,
// and again in the child of a fork, whose only thread is the one that forked.
void Open(PerProcess& process);

// Memory for one of the component's objects, which live until the process ends: it is
// never freed. alignment is a power of two no greater than alignof(std::max_align_t).
void* Allocate(std::size_t size, std::size_t alignment);

// Writes the bytes to standard error, unbuffered and whole, holding the print lock so that
// writes from several threads never interleave. The result is not examined. A thread
// cancelled in the write (POSIX) leaves the print lock free. Inline, as the whole of what Init
// does once the component is ready.
inline void Print(PerProcess& process, const char* bytes, std::size_t size) {
  platform::Acquire(process.printLock);
  // If the thread is cancelled in the write, the write releases the lock itself.
  platform::WriteToStandardError(bytes, size, process.printLock);
  platform::Release(process.printLock);
}

}  // namespace export_component::runtime

#endif
