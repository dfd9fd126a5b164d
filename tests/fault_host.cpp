// SPDX-License-Identifier: MIT
// A host linked against the fake platform, run as a child process by the process-level tests
// to see each fatal start-up failure end to end. FAKE_PLATFORM_FAIL chooses the failure; with
// FAULT_HOST_EARLY set, the host calls Init from its own start-up routine, ahead of the
// component's, so that the failure comes on the path where Init starts the component. With
// FAULT_HOST_BUFFERED_STDERR set, that start-up routine first makes standard error fully
// buffered, as hosts that log much do: abort flushes nothing, so a fatal line written through
// it would be lost.
#include <cstdio>
#include <cstdlib>

#include "export/export.h"
#include "fake_platform.h"

namespace {

void ReleaseAndCallInit() {
  fake_platform::ReleaseInitialisation();
  Init();
}

char stderrBuffer[4096];

struct EarlyCaller {
  EarlyCaller() {
    if (std::getenv("FAULT_HOST_BUFFERED_STDERR") != nullptr) {
      std::setvbuf(stderr, stderrBuffer, _IOFBF, sizeof stderrBuffer);
    }
    if (std::getenv("FAULT_HOST_EARLY") != nullptr) ReleaseAndCallInit();
  }
};
__attribute__((init_priority(101))) EarlyCaller earlyCaller;

}  // namespace

int main() {
  ReleaseAndCallInit();
  return 0;
}
