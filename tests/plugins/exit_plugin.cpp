// SPDX-License-Identifier: MIT
// A plugin whose code that runs as the process exits calls Init: a static destructor, as a
// logger torn down at namespace scope has, and on Windows DllMain's DLL_PROCESS_DETACH too.
// Both run inside the exit of a host that loaded the plugin and returned at once, while the
// component may not be ready yet: on Windows after ExitProcess has ended every other thread,
// the initialisation thread among them, wherever it was, and under the loader lock; on ELF
// from exit's handlers, with the thread still running.
#include "export/export.h"
#include "plugin.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

// The C run time's own entry point calls it before it runs the static destructors.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_DETACH) Init();
  return TRUE;
}
#endif

namespace {

struct InitAtExit {
  ~InitAtExit() { Init(); }
};
InitAtExit atExit;

}  // namespace

PLUGIN_API void PluginCall(void) { Init(); }
