// SPDX-License-Identifier: MIT
// A plugin that takes in the component's static library and offers a function of its own that
// calls Init. Built twice, as two plugins, each with its own copy of the component.
#include "export/export.h"
#include "plugin.h"

PLUGIN_API void PluginCall(void) { Init(); }
