// SPDX-License-Identifier: MIT
/* How a forked child of a host ended (C and C++). Each child ends itself with an alarm if it
   hangs; its parent also kills it if it has not ended by a deadline, after the alarm's, so
   that no hung child outlives its host. */
#ifndef TESTS_SUPPORT_AWAIT_CHILD_H
#define TESTS_SUPPORT_AWAIT_CHILD_H

#include <errno.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>

/* The alarm that a child sets as soon as it runs, and how long its parent waits for it. */
enum { kChildAlarmSeconds = 5, kChildDeadlineSeconds = 10 };

/* Also a host's exit status: 0 once every child returned from Init and exited 0. */
enum ChildOutcome { kChildReturned = 0, kChildFailed = 1, kNoChild = 2, kChildHung = 3 };

static inline int AwaitChild(pid_t child) {
  if (child <= 0) return kNoChild;
  const struct timespec pause = {0, 1000000};
  for (long waited = 0;; ++waited) {
    int status = 0;
    const pid_t ended = waitpid(child, &status, WNOHANG);
    if (ended == child) {
      if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) return kChildHung;
      return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? kChildReturned : kChildFailed;
    }
    if (ended < 0 && errno != EINTR) return kNoChild;
    if (waited >= kChildDeadlineSeconds * 1000L) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return kChildHung;
    }
    nanosleep(&pause, NULL);
  }
}

#endif
