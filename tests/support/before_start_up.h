// SPDX-License-Identifier: MIT
/* A host's own start-up routine that runs before every other one in the process, for the hosts
   that must set something up before the component starts (C and C++):

     static void SetUp(int argc, char** argv, char** environment);
     BEFORE_EVERY_START_UP_ROUTINE(SetUp);

   With glibc the routine goes in the executable's .preinit_array, which the C library runs
   before any .init_array: before those of the shared objects that the executable was linked
   with (the component's in the shared build) and before the executable's own (the component's
   in a static link). It is given main's arguments. musl runs no .preinit_array, and gives the
   routines of .init_array no arguments: there the routine is the executable's first in
   .init_array (priority 101), ahead of the component's when it is linked in, as it is in
   every host of the musl build, and reads main's arguments from /proc/self/cmdline. ELF
   executables only. */
#ifndef TESTS_SUPPORT_BEFORE_START_UP_H
#define TESTS_SUPPORT_BEFORE_START_UP_H

#include <fcntl.h>
#include <unistd.h>

#if defined(__GLIBC__)
#define BEFORE_EVERY_START_UP_ROUTINE(routine)                                          \
  __attribute__((section(".preinit_array"), used)) static void (*const routine##Entry)( \
      int, char**, char**) = routine
#else
extern char** environ;

/* main's arguments, from /proc/self/cmdline: at most 15, of at most 4 KiB in all. */
static inline int BeforeStartUpArguments(char*** argv) {
  static char text[4096];
  static char* arguments[16];
  int argc = 0;
  const int file = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (file >= 0) {
    const ssize_t size = read(file, text, sizeof text - 1);
    close(file);
    for (ssize_t at = 0; size > 0 && at < size && argc < 15; ++argc) {
      arguments[argc] = text + at;
      while (at < size && text[at] != '\0') ++at;
      ++at;
    }
  }
  arguments[argc] = 0;
  *argv = arguments;
  return argc;
}

#define BEFORE_EVERY_START_UP_ROUTINE(routine)                      \
  __attribute__((constructor(101))) static void routine##Entry(void) { \
    char** argv;                                                    \
    const int argc = BeforeStartUpArguments(&argv);                 \
    routine(argc, argv, environ);                                   \
  }                                                                 \
  /* takes the semicolon after the macro */                         \
  static void (*const routine##Unused)(int, char**, char**) __attribute__((unused)) = routine
#endif

#endif
