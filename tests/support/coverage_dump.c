/* SPDX-License-Identifier: MIT */
/* Linked into the test programs of the coverage build alone (tests/CMakeLists.txt): gcov
   writes a process's counts in its exit processing, which a process that ends by _exit or
   abort never runs, and the tests' children end so (a forked child by _exit, a fatal start-up
   failure by abort). Each such end writes the counts first: _exit and _Exit are wrapped at
   link time (--wrap), and abort's SIGABRT is caught on its way, after which abort goes on
   and ends the process as before. A test program that sets its own SIGABRT action replaces
   this one. */
#include <signal.h>

void __gcov_dump(void);
void __real__exit(int status) __attribute__((noreturn));
void __real__Exit(int status) __attribute__((noreturn));

void __wrap__exit(int status) {
  __gcov_dump();
  __real__exit(status);
}

void __wrap__Exit(int status) {
  __gcov_dump();
  __real__Exit(status);
}

/* abort blocks no signal of its own before raising SIGABRT, and ends the process once the
   action returns. */
static void DumpOnAbort(int signal) {
  (void)signal;
  __gcov_dump();
}

/* Before every start-up routine of the program (.preinit_array, which only an executable has),
   since the component's fatal start-up failures come from its own. */
static void CatchAbort(void) {
  struct sigaction action = {0};
  action.sa_handler = DumpOnAbort;
  sigemptyset(&action.sa_mask);
  sigaction(SIGABRT, &action, 0);
}
__attribute__((section(".preinit_array"), used)) static void (*const catchAbort)(void) =
    CatchAbort;
