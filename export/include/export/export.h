// SPDX-License-Identifier: MIT
/* The Export component's interface to its host. */
#ifndef EXPORT_EXPORT_H
#define EXPORT_EXPORT_H

/* Init is the one name the component offers: exported from its own DLL, and visible from a
   shared object that takes in the static library, where every other name stays hidden. */
#if defined(_WIN32)
#if defined(EXPORT_BUILDING_DLL)
#define EXPORT_API __declspec(dllexport)
#else
#define EXPORT_API
#endif
#elif defined(__GNUC__)
#define EXPORT_API __attribute__((visibility("default")))
#else
#define EXPORT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Waits until the component has finished initialising, then writes "something" to standard
   error, whole, in one write that no other Init call's write interleaves with; a write that
   fails (a closed, full or broken stream, a file at its size limit) neither ends the process
   nor raises a signal, and Init returns.

   What a host may rely on:
   - Any thread may call it, any number of times, at any moment of the process's life: from
     main, from the host's own start-up routines and static destructors, from the start-up
     code of a shared object or DLL that holds the component, whether or not the component's
     own start-up routine has run yet. A call made before the component is ready starts it if
     need be and returns once it is ready.
     That includes the host's own fork handlers, and, on Windows, a DLL's detach code while
     the process exits: there, if exit ended the component's thread before the component was
     ready, it returns at once and writes nothing.
   - After fork, in the child, it works as in a new process, whatever the parent was doing,
     and also in the child of a fork made by a signal handler that interrupted a thread
     waiting in Init. Where the system cannot hand a child its memory zeroed (Linux before
     4.14, a sandbox that refuses madvise, the systems without Linux's own calls), that holds
     for every fork that runs the fork handlers (fork, not _Fork or a raw clone); and on the
     systems without Linux's own calls (macOS, the BSDs) not for the child of a fork made by
     a signal handler that interrupted a waiting Init.
   - A thread cancelled inside it (pthread_cancel) leaves nothing held; its write is a
     cancellation point.
   - The object that holds the component stays loaded until the process ends, whatever the
     host unloads, since the component's thread and fork handlers run its code.
   It is not async-signal-safe: do not call it from a signal handler, where it may wait for a
   lock that the interrupted thread holds. */
EXPORT_API void Init(void);

#ifdef __cplusplus
}
#endif

#endif
