// SPDX-License-Identifier: MIT
// fork that runs none of the handlers registered with pthread_atfork, as a fork does that began
// before they were registered (POSIX).
#ifndef TESTS_SUPPORT_FORK_WITHOUT_HANDLERS_H
#define TESTS_SUPPORT_FORK_WITHOUT_HANDLERS_H

#include <sys/types.h>
#include <unistd.h>

#ifndef HAVE__FORK
#include <sys/syscall.h>

#include <csignal>
#endif

// _Fork where the C library has it (glibc 2.34, musl 1.2.3); before that, the system call
// that _Fork makes, which is all that such a fork is.
inline pid_t ForkWithoutHandlers() {
#ifdef HAVE__FORK
  return _Fork();
#elif defined(SYS_fork)
  return static_cast<pid_t>(syscall(SYS_fork));
#else
  return static_cast<pid_t>(syscall(SYS_clone, long{SIGCHLD}, 0L, 0L, 0L, 0L));
#endif
}

#endif
