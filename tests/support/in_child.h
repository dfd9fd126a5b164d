// SPDX-License-Identifier: MIT
// Runs checks in the child of a fork, for the tests of fork (POSIX).
#ifndef TESTS_SUPPORT_IN_CHILD_H
#define TESTS_SUPPORT_IN_CHILD_H

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#if defined(__SANITIZE_THREAD__)
#define UNDER_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define UNDER_THREAD_SANITIZER 1
#endif
#endif

// Forks with forkProcess (fork, or one that skips some handlers, as a fork does that began
// before they were registered); the child runs check and exits with its result, or is ended
// by an alarm after 10 s if it hangs, so that a hung child fails the test instead of hanging it.
inline testing::AssertionResult InChild(const std::function<bool()>& check,
                                        pid_t (*forkProcess)() = fork) {
  const pid_t child = forkProcess();
  if (child == 0) {
    alarm(10);
    _exit(check() ? 0 : 1);
  }
  if (child < 0) return testing::AssertionFailure() << "fork failed";
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
    return testing::AssertionFailure() << "the child hung";
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return testing::AssertionFailure() << "the child's checks failed (status " << status << ")";
  }
  return testing::AssertionSuccess();
}

#endif
