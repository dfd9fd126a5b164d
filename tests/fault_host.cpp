// A host linked against the fake platform, run as a child process by the process-level tests
// to see each fatal start-up failure end to end. FAKE_PLATFORM_FAIL chooses the failure.
#include "export/export.h"
#include "fake_platform.h"

int main() {
  fake_platform::StartInitialisation();
  fake_platform::ReleaseClock();
  Init();
  return 0;
}
