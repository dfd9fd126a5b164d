// SPDX-License-Identifier: MIT
// A host whose own start-up routine calls Init on the main thread, before the component's
// start-up routine has run, as a logger or a registry built at namespace scope does.
#include "export/export.h"
#include "init_at_start_up.h"

namespace {

AHEAD_OF_THE_COMPONENT InitAtStartUp registry;

}  // namespace

int main() {
  Init();
  return 0;
}
