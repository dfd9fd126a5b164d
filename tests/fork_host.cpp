// SPDX-License-Identifier: MIT
// A host that forks, run by the process-level tests in one of three ways:
//   first          forks at once in main; parent and child each call Init
//   while-calling  once the component is ready, forks again and again while another thread
//                  calls Init without pause; each child calls Init
//   in-start-up    with FORK_HOST_IN_START_UP set, forks in its own start-up routine, before
//                  the component's; parent and child each call Init in main
// Every child ends itself with an alarm if it hangs. The exit status is 0 only if every child
// returned from Init and exited 0.
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "export/export.h"

namespace {

pid_t Fork() {
  const pid_t child = fork();
  if (child == 0) alarm(10);
  return child;
}

bool ExitedCleanly(pid_t child) {
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// The child forked in the start-up routine, 0 in that child itself, -1 if there was none.
pid_t startUpChild = -1;

// The host's objects come before the library's in the link, so this routine runs before the
// component's. The mode comes from the environment, since start-up routines see no arguments.
struct StartUpForker {
  StartUpForker() {
    if (std::getenv("FORK_HOST_IN_START_UP") != nullptr) startUpChild = Fork();
  }
};
StartUpForker startUpForker;

int ForkFirst() {
  const pid_t child = Fork();
  Init();
  if (child == 0) _exit(0);
  return ExitedCleanly(child) ? 0 : 1;
}

std::atomic<bool> stopCalling{false};

void* CallInitUntilStopped(void*) {
  while (!stopCalling.load(std::memory_order_relaxed)) Init();
  return nullptr;
}

int ForkWhileCalling() {
  Init();  // ready: what the forks meet is the other thread's writes under the print lock
  pthread_t caller;
  if (pthread_create(&caller, nullptr, CallInitUntilStopped, nullptr) != 0) return 2;
  bool clean = true;
  for (int i = 0; i < 50; ++i) {
    const pid_t child = Fork();
    if (child == 0) {
      Init();
      _exit(0);
    }
    if (!ExitedCleanly(child)) {
      clean = false;
      break;
    }
  }
  stopCalling = true;
  pthread_join(caller, nullptr);
  return clean ? 0 : 1;
}

int ForkedInStartUp() {
  Init();
  if (startUpChild == 0) _exit(0);
  return ExitedCleanly(startUpChild) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  if (std::strcmp(mode, "first") == 0) return ForkFirst();
  if (std::strcmp(mode, "while-calling") == 0) return ForkWhileCalling();
  if (std::strcmp(mode, "in-start-up") == 0) return ForkedInStartUp();
  return 2;
}
