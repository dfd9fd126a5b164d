// SPDX-License-Identifier: MIT
// Whether threads of this process are asleep in the kernel where a test needs them before it
// goes on, seen in ways that hold under an emulator too (Linux). The system call that
// /proc/self/task/TID/syscall shows is the one the kernel runs: under qemu-user that is the
// emulator's own, with this machine's numbers and addresses, not the program's.
#ifndef TESTS_SUPPORT_ASLEEP_H
#define TESTS_SUPPORT_ASLEEP_H

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "blocked_in.h"

// How many threads sleep on the futex word (a private one, as the component's are), or -1 if
// the kernel cannot say. The kernel counts them as it moves them from the word to the word
// itself, waking none: a requeue that leaves every sleeper where it was. It compares the word
// first, so a word that changes under it is read again.
inline int SleepersOn(const void* word) {
  for (;;) {
    const std::uint32_t value =
        __atomic_load_n(static_cast<const std::uint32_t*>(word), __ATOMIC_ACQUIRE);
    const long counted = syscall(SYS_futex, word, FUTEX_CMP_REQUEUE_PRIVATE, 0, long{INT_MAX},
                                 word, value);
    if (counted >= 0) return static_cast<int>(counted);
    if (errno != EAGAIN) return -1;
  }
}

// Whether the thread sleeps in a write to a pipe that has no room, by the kernel function it
// sleeps in ("pipe_write", or "anon_pipe_write" in newer kernels), which the kernel names whatever
// program the thread runs.
inline bool BlockedWritingToAPipe(pid_t thread) {
  char name[64];
  return ReadThreadFile(thread, "wchan", name) && std::strstr(name, "pipe_write") != nullptr;
}

#endif
