// SPDX-License-Identifier: MIT
/* A host's own DLL, without the component, that the executable imports, so that it is loaded
   and its DllMain runs as the process starts, holding the loader lock: its registry is locked
   from then until the host says it is ready, and every thread that begins meanwhile waits for
   it in its DLL_THREAD_ATTACH, the loader lock held (dll_lock_host.cpp). */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

static SRWLOCK registry = SRWLOCK_INIT;

__declspec(dllexport) void RegistryReady(void) { ReleaseSRWLockExclusive(&registry); }

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) {
    AcquireSRWLockExclusive(&registry);
  } else if (reason == DLL_THREAD_ATTACH) {
    AcquireSRWLockExclusive(&registry);
    ReleaseSRWLockExclusive(&registry);
  }
  return TRUE;
}
