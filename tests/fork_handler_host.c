// SPDX-License-Identifier: MIT
/* A host that logs every fork through Init, from fork handlers of its own that it registered
   before the component registered its own, and that forks at once, while the component's
   initialisation thread is still starting. glibc runs the prepare handlers in the reverse order
   of their registration, so the component's runs first and holds forks off; the host's then
   calls Init, which must not wait for a thread that cannot finish while forks are held off.
   Built two ways:

     fork_handler_host           the component linked in; the handlers registered in the
                                 host's own start-up routine, before every other
     fork_handler_loader PLUGIN  the component in a plugin; the handlers registered first,
                                 then the plugin loaded (dlopen) and its Init looked up

   Prepare, parent and child each call Init; then the child calls Init and exits 0, and the
   parent calls Init and waits for the child: five somethings on standard error. The exit status
   is the child's outcome (await_child.h): 0 once it returned from Init; 2 also for bad use or a
   plugin that does not load. An alarm ends the host if it hangs. */
#include <dlfcn.h>
#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <unistd.h>

#include "await_child.h"
#include "before_start_up.h"
#include "export/export.h"

enum { kHostAlarmSeconds = 20 };

#ifdef FORK_HANDLER_HOST_LOADS_PLUGIN
static void (*init)(void) = NULL; /* the plugin's, once main has loaded it */
#else
static void (*init)(void) = Init;
#endif

static void Log(void) {
  if (init != NULL) init();
}

static void LogInChild(void) {
  /* First, so that a child that hangs in its handlers ends too. */
  alarm(kChildAlarmSeconds);
  Log();
}

static void RegisterFirst(int argc, char** argv, char** environment) {
  (void)argc;
  (void)argv;
  (void)environment;
  alarm(kHostAlarmSeconds);
  pthread_atfork(Log, Log, LogInChild);
}
BEFORE_EVERY_START_UP_ROUTINE(RegisterFirst);

int main(int argc, char** argv) {
#ifdef FORK_HANDLER_HOST_LOADS_PLUGIN
  if (argc != 2) return kNoChild;
  void* const plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (plugin == NULL) {
    printf("fork_handler_loader: %s\n", dlerror());
    return kNoChild;
  }
  void* const entry = dlsym(plugin, "Init");
  if (entry == NULL) return kNoChild;
  *(void**)&init = entry;
#else
  (void)argc;
  (void)argv;
#endif
  const pid_t child = fork();
  if (child == 0) {
    init();
    _exit(0);
  }
  init();
  return AwaitChild(child);
}
