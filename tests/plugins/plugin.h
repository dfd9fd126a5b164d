// SPDX-License-Identifier: MIT
// What a plugin marks for its host to look up: dllexport on Windows, default visibility on ELF.
#ifndef TESTS_PLUGINS_PLUGIN_H
#define TESTS_PLUGINS_PLUGIN_H

#ifdef _WIN32
#define PLUGIN_API extern "C" __declspec(dllexport)
#else
#define PLUGIN_API extern "C" __attribute__((visibility("default")))
#endif

// Calls Init once.
PLUGIN_API void PluginCall(void);

#endif
