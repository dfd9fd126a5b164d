// A host whose own start-up routine calls Init on the main thread, before the component's
// start-up routine has run, as a logger or a registry built at namespace scope does.
#include "export/export.h"

namespace {

struct Registry {
  Registry() { Init(); }
};
#ifdef _WIN32
// mingw runs the start-up routines of later objects first, the component's before this one;
// this puts the host's first, as GCC on ELF and MSVC do by themselves.
__attribute__((init_priority(101)))
#endif
Registry registry;

}  // namespace

int main() {
  Init();
  return 0;
}
