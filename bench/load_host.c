/* SPDX-License-Identifier: MIT */
/* Loads a shared library that exports Init, looks Init up and calls it once, and prints how
   long the three took, in nanoseconds, on standard output. Without a library it does nothing,
   the same way, so that the difference between the two runs' instructions is the load's and
   the first call's alone. It ends with _exit in both, so that no exit processing is counted.

       load_host [LIBRARY] */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static long long Now(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000000000 + now.tv_nsec;
}

int main(int argc, char** argv) {
  const long long start = Now();
  if (argc > 1) {
    void* const library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
      fprintf(stderr, "load_host: %s\n", dlerror());
      _exit(2);
    }
    void* const address = dlsym(library, "Init");
    if (address == NULL) {
      fprintf(stderr, "load_host: %s\n", dlerror());
      _exit(2);
    }
    void (*init)(void);
    memcpy(&init, &address, sizeof init);
    init();
  }
  const long long elapsed = Now() - start;
  char line[32];
  const int length = snprintf(line, sizeof line, "%lld\n", elapsed);
  if (write(STDOUT_FILENO, line, (size_t)length) != length) _exit(1);
  _exit(0);
}
