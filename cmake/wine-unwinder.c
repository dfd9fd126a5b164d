// SPDX-License-Identifier: MIT
/* Preloaded into Wine by wine-run: makes glibc load its unwinder as the process starts.

   glibc (2.34 and later) loads libgcc_s, which unwinds a thread's stack as the thread ends,
   the first time any thread of the process ends, with dlopen under the dynamic loader's lock.
   ExitProcess under Wine ends every other thread with a signal wherever it is, and a thread
   that was ending at that moment dies inside that dlopen, holding the lock; the exiting
   thread then waits for the lock in exit() until the Wine server kills the process with
   SIGKILL, after the program has written everything and its exit code is known. backtrace()
   has glibc load the unwinder here, before any thread of the program exists. */
#include <execinfo.h>

__attribute__((constructor)) static void LoadTheUnwinderNow(void) {
  void* frame;
  backtrace(&frame, 1);
}
