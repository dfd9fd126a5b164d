// SPDX-License-Identifier: MIT
// A host whose fork prepare handler waits for something that a thread waiting in Init holds:
// a textbook lock of its own, or the loader's lock. The component's prepare handler runs
// before the host's when the host registered its own first, as a library does in its start-up
// routine: whatever Init waits for must then be able to happen while the fork waits for the
// lock, or neither returns.
//
//   prepare_lock_host lock first|last
//     the host's handlers for a lock of its own (prepare takes it, parent and child let it go),
//     registered before every start-up routine (first) or in main (last); a thread that the
//     host starts as it begins makes its first Init holding that lock, while main forks.
//   prepare_lock_host dlsym PLUGIN
//     the host's prepare handler looks a symbol up, which takes the loader's lock; a thread
//     loads PLUGIN, whose start-up code calls Init inside dlopen, holding that lock, while main
//     forks. Then main calls the plugin's PluginCall, which calls Init.
//
// The child calls Init (lock) or nothing (dlsym: the plugin is the parent's) and exits 0.
// Standard error gets one something from each Init: three (lock) or two (dlsym). The exit
// status is the child's outcome (await_child.h); 2 also for bad use, and for dlsym where the
// host is built without the loader's case (PREPARE_LOCK_HOST_WITHOUT_LOADER, the fully static
// host). An alarm ends the host if it hangs.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "await_child.h"
#include "before_start_up.h"
#include "export/export.h"

namespace {

constexpr int kHostAlarmSeconds = 20;

enum class Mode { kBadUse, kLock, kDlsym };
Mode mode = Mode::kBadUse;
bool registerFirst = false;
const char* pluginPath = nullptr;
void* plugin = nullptr;

pthread_mutex_t hostLock = PTHREAD_MUTEX_INITIALIZER;
void TakeHostLock() { pthread_mutex_lock(&hostLock); }
void LetGoOfHostLock() { pthread_mutex_unlock(&hostLock); }
// Each function at the same line in both builds of the host, as the coverage build's merge of
// their counts needs.
void LookSomethingUp() {
#ifndef PREPARE_LOCK_HOST_WITHOUT_LOADER
  dlsym(RTLD_DEFAULT, "LookSomethingUp");
#endif
}
void* Load([[maybe_unused]] const char* path) {
#ifdef PREPARE_LOCK_HOST_WITHOUT_LOADER
  return nullptr;
#else
  void* const object = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (object == nullptr) std::printf("prepare_lock_host: %s\n", dlerror());
  return object;
#endif
}
void* LookUp([[maybe_unused]] void* object, [[maybe_unused]] const char* name) {
#ifdef PREPARE_LOCK_HOST_WITHOUT_LOADER
  return nullptr;
#else
  return dlsym(object, name);
#endif
}
void AlarmInChild() { alarm(kChildAlarmSeconds); }

void RegisterHandlers() {
  if (mode == Mode::kLock) {
    pthread_atfork(TakeHostLock, LetGoOfHostLock, LetGoOfHostLock);
  } else {
    pthread_atfork(LookSomethingUp, nullptr, nullptr);
  }
  pthread_atfork(nullptr, nullptr, AlarmInChild);
}

void* Caller(void*) {
  if (mode == Mode::kLock) {
    TakeHostLock();
    Init();
    LetGoOfHostLock();
  } else {
    plugin = Load(pluginPath);
  }
  return nullptr;
}

pthread_t caller;
bool callerStarted = false;

bool Parse(int argc, char** argv) {
  if (argc != 3) return false;
  if (std::strcmp(argv[1], "lock") == 0) {
    mode = Mode::kLock;
    registerFirst = std::strcmp(argv[2], "first") == 0;
    return registerFirst || std::strcmp(argv[2], "last") == 0;
  }
  if (std::strcmp(argv[1], "dlsym") == 0) {
    mode = Mode::kDlsym;
    registerFirst = true;
    pluginPath = argv[2];
    return true;
  }
  return false;
}

// Before every other start-up routine, so that handlers registered here come before the
// component's, and the caller is on its way while the component starts.
void SetUp(int argc, char** argv, char**) {
  alarm(kHostAlarmSeconds);
  if (!Parse(argc, argv)) {
    mode = Mode::kBadUse;
    return;
  }
  if (registerFirst) RegisterHandlers();
  callerStarted = pthread_create(&caller, nullptr, Caller, nullptr) == 0;
}
BEFORE_EVERY_START_UP_ROUTINE(SetUp);

}  // namespace

int main() {
  if (mode == Mode::kBadUse || !callerStarted) return kNoChild;
  if (!registerFirst) RegisterHandlers();
  const pid_t child = fork();
  if (child == 0) {
    if (mode == Mode::kLock) Init();
    _exit(0);
  }
  pthread_join(caller, nullptr);
  if (mode == Mode::kLock) {
    Init();
  } else {
    void* const entry = plugin == nullptr ? nullptr : LookUp(plugin, "PluginCall");
    if (entry == nullptr) return kNoChild;
    void (*call)();
    std::memcpy(&call, &entry, sizeof call);
    call();
  }
  return AwaitChild(child);
}
