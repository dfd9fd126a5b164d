// SPDX-License-Identifier: MIT
/* A host's own DLL, without the component, whose DllMain takes a lock of the host's: it calls
   HostDllMain, which the executable exports, under the loader lock (dll_lock_host.cpp). */
#define WIN32_LEAN_AND_MEAN
#include <string.h>
#include <windows.h>

typedef void (*HostCall)(void);

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) {
    const FARPROC found = GetProcAddress(GetModuleHandleW(NULL), "HostDllMain");
    HostCall call;
    memcpy(&call, &found, sizeof call);
    if (call != NULL) call();
  }
  return TRUE;
}
