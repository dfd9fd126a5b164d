// A plugin whose own start-up code calls Init while it is being loaded, as a plugin that
// registers itself with a logger at namespace scope does. On Windows that runs inside DllMain,
// under the loader lock; on ELF inside dlopen.
#include "export/export.h"
#include "plugin.h"

namespace {

struct Registration {
  Registration() { Init(); }
};
#ifdef _WIN32
// mingw runs the start-up routines of later objects first, the component's before this one;
// this puts the plugin's first, so that its Init is the one that starts the component.
__attribute__((init_priority(101)))
#endif
Registration registration;

}  // namespace

PLUGIN_API void PluginCall(void) { Init(); }
