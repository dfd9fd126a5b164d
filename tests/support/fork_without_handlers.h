// SPDX-License-Identifier: MIT
// fork that runs none of the handlers registered with pthread_atfork, as a fork does that began
// before they were registered (POSIX).
#ifndef TESTS_SUPPORT_FORK_WITHOUT_HANDLERS_H
#define TESTS_SUPPORT_FORK_WITHOUT_HANDLERS_H

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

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

// The forks that a host's signal handler makes: fork, which runs the handlers; _Fork, which
// runs none; and a raw clone, which the C library does not even see.
enum class ForkBy { kFork, kUnderscoreFork, kClone };

// A host's argument "fork", "_Fork" or "clone"; false for anything else.
inline bool ParseForkBy(const char* name, ForkBy& forkBy) {
  if (std::strcmp(name, "fork") == 0) {
    forkBy = ForkBy::kFork;
  } else if (std::strcmp(name, "_Fork") == 0) {
    forkBy = ForkBy::kUnderscoreFork;
  } else if (std::strcmp(name, "clone") == 0) {
    forkBy = ForkBy::kClone;
  } else {
    return false;
  }
  return true;
}

inline pid_t Fork(ForkBy forkBy) {
  switch (forkBy) {
    case ForkBy::kFork:
      return fork();
    case ForkBy::kUnderscoreFork:
      return ForkWithoutHandlers();
    case ForkBy::kClone:
      return static_cast<pid_t>(syscall(SYS_clone, long{SIGCHLD}, 0L, 0L, 0L, 0L));
  }
  return -1;
}

#endif
