// SPDX-License-Identifier: MIT
/* A host that takes plugins at run time, again and again:

     plugin_loader [--rounds N] [--call SYMBOL] [--keep] [--closes N] [--still-loaded] PLUGIN...

   Each round loads every plugin in turn (dlopen, LoadLibrary), looks SYMBOL up in each and
   calls it if asked, then, unless --keep, unloads them in the reverse order (dlclose,
   FreeLibrary) and pauses: a thread still running code of an unloaded plugin faults within
   that pause, in the round that unloaded it. A host that only probes its plugins loads and
   unloads them with no call. With --closes N each unload closes the plugin N times, as a host
   does that closes more often than it opened. With --still-loaded, after the last round each
   plugin must still be loaded (found without loading it), and SYMBOL is called in it once more.

   Writes nothing itself unless something fails. Exit status 0; 2 for a bad command line, a
   plugin that does not load or a symbol that is not there, with a line on standard output;
   on Windows kCrashed for a crash, which ends the process at once instead of waiting for a
   debugger. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
typedef HMODULE Plugin;
#else
#include <dlfcn.h>
#include <time.h>
typedef void* Plugin;
#endif

enum { kMaxPlugins = 8, kBadUse = 2, kCrashed = 86, kPauseMilliseconds = 20 };

typedef void (*Entry)(void);

#ifdef _WIN32
static LONG WINAPI EndOnCrash(EXCEPTION_POINTERS* exception) {
  (void)exception;
  TerminateProcess(GetCurrentProcess(), kCrashed);
  return EXCEPTION_EXECUTE_HANDLER;
}

static void EndCrashesAtOnce(void) {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  SetUnhandledExceptionFilter(EndOnCrash);
}

static Plugin Load(const char* path) { return LoadLibraryA(path); }

static Entry Find(Plugin plugin, const char* symbol) {
  FARPROC address = GetProcAddress(plugin, symbol);
  Entry entry;
  memcpy(&entry, &address, sizeof entry);
  return entry;
}

static void Unload(Plugin plugin) { FreeLibrary(plugin); }

static void Pause(void) { Sleep(kPauseMilliseconds); }

/* Takes a reference to it only if it is loaded. */
static Plugin FindLoaded(const char* path) {
  HMODULE plugin = NULL;
  return GetModuleHandleExA(0, path, &plugin) ? plugin : NULL;
}

static const char* LastError(void) { return "LoadLibrary failed"; }
#else
static void EndCrashesAtOnce(void) {}

static Plugin Load(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }

static Entry Find(Plugin plugin, const char* symbol) {
  void* address = dlsym(plugin, symbol);
  Entry entry;
  memcpy(&entry, &address, sizeof entry);
  return entry;
}

static void Unload(Plugin plugin) { dlclose(plugin); }

/* Opens it again only if it is loaded. */
static Plugin FindLoaded(const char* path) { return dlopen(path, RTLD_NOW | RTLD_NOLOAD); }

static void Pause(void) {
  const struct timespec pause = {0, kPauseMilliseconds * 1000000L};
  nanosleep(&pause, NULL);
}

static const char* LastError(void) { return dlerror(); }
#endif

static int Fail(const char* what, const char* name, const char* detail) {
  printf("plugin_loader: %s %s: %s\n", what, name, detail ? detail : "");
  return kBadUse;
}

int main(int argc, char** argv) {
  EndCrashesAtOnce();
  long rounds = 1;
  const char* symbol = NULL;
  int keep = 0;
  long closes = 1;
  int stillLoaded = 0;
  int first = 1;
  for (; first < argc && strncmp(argv[first], "--", 2) == 0; ++first) {
    if (strcmp(argv[first], "--rounds") == 0 && first + 1 < argc) {
      rounds = strtol(argv[++first], NULL, 10);
    } else if (strcmp(argv[first], "--call") == 0 && first + 1 < argc) {
      symbol = argv[++first];
    } else if (strcmp(argv[first], "--keep") == 0) {
      keep = 1;
    } else if (strcmp(argv[first], "--closes") == 0 && first + 1 < argc) {
      closes = strtol(argv[++first], NULL, 10);
    } else if (strcmp(argv[first], "--still-loaded") == 0) {
      stillLoaded = 1;
    } else {
      return Fail("unknown option", argv[first], NULL);
    }
  }
  const int count = argc - first;
  if (count < 1 || count > kMaxPlugins || rounds < 1 || closes < 1) {
    return Fail(
        "usage:", "[--rounds N] [--call SYMBOL] [--keep] [--closes N] [--still-loaded] PLUGIN...",
        NULL);
  }

  Plugin plugins[kMaxPlugins];
  for (long round = 0; round < rounds; ++round) {
    for (int i = 0; i < count; ++i) {
      plugins[i] = Load(argv[first + i]);
      if (plugins[i] == NULL) return Fail("cannot load", argv[first + i], LastError());
      if (symbol != NULL) {
        const Entry entry = Find(plugins[i], symbol);
        if (entry == NULL) return Fail("no symbol", symbol, argv[first + i]);
        entry();
      }
    }
    if (keep) continue;
    for (int i = count - 1; i >= 0; --i) {
      for (long closed = 0; closed < closes; ++closed) Unload(plugins[i]);
    }
    Pause();
  }
  for (int i = 0; stillLoaded && i < count; ++i) {
    /* Whatever the host did, the plugin is there: its code can still be called. */
    const Plugin plugin = FindLoaded(argv[first + i]);
    if (plugin == NULL) return Fail("unloaded", argv[first + i], "no longer loaded");
    if (symbol != NULL) Find(plugin, symbol)();
    Unload(plugin);
  }
  return 0;
}
