// SPDX-License-Identifier: MIT
// A Windows host whose own start-up routine holds a lock of its own while it makes the
// process's first Init, as a logger set up under its registry's lock does, while another of its
// threads loads a DLL whose DllMain takes that same lock: the loader lock held, the host's lock
// wanted. Microsoft discourages taking locks in DllMain, but hosts do, and the host cannot know
// what Init needs.
//
//   dll_lock_host MODE DLL
//
// MODE says when the load begins: before (the DLL's DllMain has begun and waits for the lock
// when Init is called), together (at the same moment as Init), after (right after the call has
// begun, while Init may still wait). The lock is let go once Init has returned; main then waits
// for the load to end, calls Init once more and returns 0. Writes nothing itself; exit 2 for a
// bad command line or a DLL that does not load, with a line on standard output. A run that
// deadlocks never ends: the test's time-out ends it.
//
// Built with DLL_LOCK_HOST_IMPORTS_REGISTRY it is the same host with the DLL loaded before it
// starts: it imports plugins/registry_dll.c, whose DllMain locks the registry as the process
// starts, on the main thread, and makes every thread that begins wait for it in its
// DLL_THREAD_ATTACH, under the loader lock. The start-up routine makes the first Init with the
// registry locked, then says it is ready; main calls Init once more. It takes no arguments.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "export/export.h"
#include "init_at_start_up.h"

#ifdef DLL_LOCK_HOST_IMPORTS_REGISTRY

extern "C" __declspec(dllimport) void RegistryReady(void);

namespace {

struct InitWithTheRegistryLocked {
  InitWithTheRegistryLocked() {
    Init();
    RegistryReady();
  }
};

AHEAD_OF_THE_COMPONENT InitWithTheRegistryLocked initWithTheRegistryLocked;

}  // namespace

int main() {
  Init();
  return 0;
}

#else

namespace {

enum { kBadUse = 2 };

SRWLOCK hostLock = SRWLOCK_INIT;
HANDLE inDllMain;
HANDLE loader;
const char* dllPath;

DWORD WINAPI LoadTheDll(void*) {
  if (LoadLibraryA(dllPath) == nullptr) {
    printf("dll_lock_host: cannot load %s\n", dllPath);
    fflush(stdout);
    _exit(kBadUse);
  }
  return 0;
}

void StartTheLoad() {
  loader = CreateThread(nullptr, 0, LoadTheDll, nullptr, 0, nullptr);
  if (loader == nullptr) _exit(kBadUse);
}

// Ahead of the component's own start-up routine, so that in a static link this Init is the one
// that starts the component; with the component in its DLL, that DLL's start-up code has run
// already, and the initialisation thread may or may not have begun.
struct InitUnderTheHostsLock {
  InitUnderTheHostsLock() {
    if (__argc != 3) {
      printf("usage: dll_lock_host before|together|after DLL\n");
      fflush(stdout);
      _exit(kBadUse);
    }
    const char* const mode = __argv[1];
    dllPath = __argv[2];
    inDllMain = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (strcmp(mode, "before") == 0) {
      AcquireSRWLockExclusive(&hostLock);
      StartTheLoad();
      WaitForSingleObject(inDllMain, INFINITE);
      Init();
    } else if (strcmp(mode, "together") == 0) {
      StartTheLoad();
      AcquireSRWLockExclusive(&hostLock);
      Init();
    } else if (strcmp(mode, "after") == 0) {
      AcquireSRWLockExclusive(&hostLock);
      StartTheLoad();
      Init();
    } else {
      printf("dll_lock_host: unknown mode %s\n", mode);
      fflush(stdout);
      _exit(kBadUse);
    }
    ReleaseSRWLockExclusive(&hostLock);
  }
};

AHEAD_OF_THE_COMPONENT InitUnderTheHostsLock initUnderTheHostsLock;

}  // namespace

// What the DLL's DllMain calls, under the loader lock: the host's lock, taken and let go.
extern "C" __declspec(dllexport) void HostDllMain() {
  SetEvent(inDllMain);
  AcquireSRWLockExclusive(&hostLock);
  ReleaseSRWLockExclusive(&hostLock);
}

int main() {
  WaitForSingleObject(loader, INFINITE);
  Init();
  return 0;
}

#endif
