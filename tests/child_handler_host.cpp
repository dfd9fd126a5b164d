// SPDX-License-Identifier: MIT
// A host whose fork child handler, registered before the component registered its own, calls
// Init. The C libraries run child handlers in the order of their registration, so the host's
// runs first, in a child whose copy of the component's state nothing may have zeroed yet: where
// the kernel did not wipe it (a sandbox that refuses MADV_WIPEONFORK, the generic layer), it is
// the parent's, with a start under way that no thread of the child will finish and a fork guard
// that the forking thread, the child's only one, holds. The host registers no prepare handler
// of its own, so nothing makes the component ready before the fork.
//
//   child_handler_host [--plugin PATH] WHEN [refuse-wipe]
//     --plugin     the component in a plugin that main loads (dlopen) and whose Init it looks
//                  up; the handler registered before that
//     WHEN         at-once: main forks as soon as it runs, while the component starts (with a
//                  plugin, as soon as it is loaded); once-ready: main calls Init first;
//                  stuck-writer: main calls Init first, then makes standard error a pipe that
//                  it has filled and forks while another thread is stuck in Init's write,
//                  holding the print lock; main drains the pipe once it has forked
//     refuse-wipe  a seccomp filter, installed before every start-up routine, makes
//                  MADV_WIPEONFORK fail with EPERM, as some sandboxes do
//
// The child handler calls Init; then the child calls Init and exits 0, and the parent calls
// Init and waits for the child: three somethings, four once ready, five with the stuck writer,
// whose own write comes through once main drains the pipe. The exit status is the
// child's outcome (await_child.h); 2 also for bad use or a plugin that does not load; 77 where
// the system has no seccomp filter to refuse the wipe. An alarm ends the host if it hangs.
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "asleep.h"
#include "await_child.h"
#include "before_start_up.h"
#include "export/export.h"
#include "full_pipe.h"
#include "seccomp_filter.h"

namespace {

constexpr int kHostAlarmSeconds = 20;
constexpr int kSystemCannot = 77;

enum class SetUpResult { kBadUse, kCannot, kDone };
SetUpResult setUp = SetUpResult::kBadUse;
bool onceReady = false;
bool stuckWriter = false;

#ifdef CHILD_HANDLER_HOST_LOADS_PLUGIN
const char* pluginPath = nullptr;
void (*init)() = nullptr;  // the plugin's, once main has loaded it
#else
void (*init)() = Init;
#endif

void CallInitInChild() {
  // First, so that a child that hangs in its handlers ends too.
  alarm(kChildAlarmSeconds);
  if (init != nullptr) init();
}

bool Parse(int argc, char** argv) {
  int next = 1;
#ifdef CHILD_HANDLER_HOST_LOADS_PLUGIN
  if (next + 1 >= argc || std::strcmp(argv[next], "--plugin") != 0) return false;
  pluginPath = argv[next + 1];
  next += 2;
#endif
  if (next >= argc) return false;
  if (std::strcmp(argv[next], "once-ready") == 0) {
    onceReady = true;
  } else if (std::strcmp(argv[next], "stuck-writer") == 0) {
    onceReady = true;
    stuckWriter = true;
  } else if (std::strcmp(argv[next], "at-once") != 0) {
    return false;
  }
  ++next;
  if (next == argc) return true;
  return next + 1 == argc && std::strcmp(argv[next], "refuse-wipe") == 0;
}

// Before every other start-up routine, so that the handler is registered before the
// component's and the filter is there when the component starts.
void SetUp(int argc, char** argv, char**) {
  alarm(kHostAlarmSeconds);
  if (!Parse(argc, argv)) return;
  if (std::strcmp(argv[argc - 1], "refuse-wipe") == 0) {
    const seccomp_filter::Rule rules[] = {seccomp_filter::kRefuseWipeOnFork};
    if (seccomp_filter::Install(rules, 1) != 0 || seccomp_filter::TryWipeOnFork() != EPERM) {
      setUp = SetUpResult::kCannot;
      return;
    }
  }
  pthread_atfork(nullptr, nullptr, CallInitInChild);
  setUp = SetUpResult::kDone;
}
BEFORE_EVERY_START_UP_ROUTINE(SetUp);

FullPipe pipeOut;
std::atomic<pid_t> writerThread{0};

void* WriteOnce(void*) {
  writerThread = static_cast<pid_t>(syscall(SYS_gettid));
  init();
  return nullptr;
}

}  // namespace

int main() {
  if (setUp == SetUpResult::kBadUse) return kNoChild;
  if (setUp == SetUpResult::kCannot) return kSystemCannot;
#ifdef CHILD_HANDLER_HOST_LOADS_PLUGIN
  void* const plugin = dlopen(pluginPath, RTLD_NOW | RTLD_LOCAL);
  if (plugin == nullptr) {
    std::printf("child_handler_loader: %s\n", dlerror());
    return kNoChild;
  }
  void* const entry = dlsym(plugin, "Init");
  if (entry == nullptr) return kNoChild;
  std::memcpy(&init, &entry, sizeof init);
#endif
  if (onceReady) init();
  pthread_t writer, drainer;
  if (stuckWriter) {
    if (!MakeStandardErrorAFullPipe(pipeOut) ||
        pthread_create(&writer, nullptr, WriteOnce, nullptr) != 0) {
      return kNoChild;
    }
    while (writerThread == 0 || !BlockedWritingToAPipe(writerThread)) sched_yield();
  }
  const pid_t child = fork();
  if (child == 0) {
    init();
    _exit(0);
  }
  if (stuckWriter && pthread_create(&drainer, nullptr, DrainFullPipe, &pipeOut) != 0) {
    return kNoChild;
  }
  init();
  const int outcome = AwaitChild(child);
  if (stuckWriter) {
    pthread_join(writer, nullptr);
    close(STDERR_FILENO);
    pthread_join(drainer, nullptr);
  }
  return outcome;
}
