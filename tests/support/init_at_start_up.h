// SPDX-License-Identifier: MIT
// A start-up routine that calls Init, as a logger or a registry built at namespace scope does,
// for the hosts and plugins that need one:
//
//   AHEAD_OF_THE_COMPONENT InitAtStartUp initAtStartUp;
//
// mingw runs the start-up routines of later objects first, the component's before this one;
// AHEAD_OF_THE_COMPONENT puts this one first, as GCC on ELF and MSVC do by themselves.
#ifndef TESTS_SUPPORT_INIT_AT_START_UP_H
#define TESTS_SUPPORT_INIT_AT_START_UP_H

#include "export/export.h"

#ifdef _WIN32
#define AHEAD_OF_THE_COMPONENT __attribute__((init_priority(101)))
#else
#define AHEAD_OF_THE_COMPONENT
#endif

struct InitAtStartUp {
  InitAtStartUp() { Init(); }
};

#endif
