/* A host's own start-up routine that runs before every other one in the process, for the hosts
   that must set something up before the component starts (C and C++):

     static void SetUp(int argc, char** argv, char** environment);
     BEFORE_EVERY_START_UP_ROUTINE(SetUp);

   The routine goes in the executable's .preinit_array, which the C library runs before any
   .init_array: before those of the shared objects that the executable was linked with (the
   component's in the shared build) and before the executable's own (the component's in a
   static link). It is given main's arguments. ELF executables only. */
#ifndef TESTS_SUPPORT_BEFORE_START_UP_H
#define TESTS_SUPPORT_BEFORE_START_UP_H

#define BEFORE_EVERY_START_UP_ROUTINE(routine)                                          \
  __attribute__((section(".preinit_array"), used)) static void (*const routine##Entry)( \
      int, char**, char**) = routine

#endif
