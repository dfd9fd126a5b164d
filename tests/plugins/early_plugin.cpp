// SPDX-License-Identifier: MIT
// A plugin whose own start-up code calls Init while it is being loaded, as a plugin that
// registers itself with a logger at namespace scope does. On Windows that runs inside DllMain,
// under the loader lock; on ELF inside dlopen. Put first, its Init is the one that starts the
// component.
#include "export/export.h"
#include "init_at_start_up.h"
#include "plugin.h"

namespace {

AHEAD_OF_THE_COMPONENT InitAtStartUp registration;

}  // namespace

PLUGIN_API void PluginCall(void) { Init(); }
