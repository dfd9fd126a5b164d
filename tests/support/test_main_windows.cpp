// SPDX-License-Identifier: MIT
// The unit tests' main on Windows: GoogleTest's own, but the process ends at once when the
// tests have run, by TerminateProcess, rather than through ExitProcess. Under Wine a test
// program that has run its tests and printed its result hangs in ExitProcess a few runs in a
// hundred on a busy machine (both threads waiting on the Wine server), so that a test that
// passed would be reported as one that timed out. The outcome is decided by then, and nothing
// the tests check runs at exit: the component's exit is tested by the process-level tests.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(result));
  return result;
}
