// SPDX-License-Identifier: MIT
// A host that calls Init from the executable's earliest start-up code, before the start-up code
// of the objects it was linked with: with the shared library, before libexport.so's own, whose
// start-up routine then finds the component started. Each call must return and write.
//
//   earliest_caller_host CALLER [racing]
//     CALLER  preinit                  the executable's .preinit_array routine itself
//             thread                   a thread that the routine starts, at once
//             thread-local-destructor  the destructor of that thread's thread-local object,
//                                      as the thread ends
//             key-destructor           the destructor of that thread's pthread key value
//     racing  the routine does not wait for the thread to end, so that its call races the
//             start-up code of the objects; without it, the routine waits, and the call comes
//             for certain before any of theirs
//
// main then calls Init and exits 0: two somethings on standard error. An alarm ends the host if
// it hangs; 2 for bad use.
#include <pthread.h>
#include <unistd.h>

#include <cstring>

#include "before_start_up.h"
#include "export/export.h"

namespace {

constexpr int kHostAlarmSeconds = 10;

enum class Caller { kInvalid, kPreinit, kThread, kThreadLocalDestructor, kKeyDestructor };
Caller caller = Caller::kInvalid;
bool racing = false;
pthread_t thread;
bool threadStarted = false;
pthread_key_t key;

struct CallsInitAtThreadEnd {
  ~CallsInitAtThreadEnd() { Init(); }
};

void CallInitWithTheValue(void*) { Init(); }

void* Run(void*) {
  switch (caller) {
    case Caller::kThread:
      Init();
      break;
    case Caller::kThreadLocalDestructor: {
      thread_local CallsInitAtThreadEnd atThreadEnd;
      static_cast<void>(&atThreadEnd);  // constructed here, destroyed as the thread ends
      break;
    }
    case Caller::kKeyDestructor:
      pthread_setspecific(key, &key);
      break;
    default:
      break;
  }
  return nullptr;
}

Caller Parse(const char* name) {
  const struct {
    const char* name;
    Caller caller;
  } callers[] = {{"preinit", Caller::kPreinit},
                 {"thread", Caller::kThread},
                 {"thread-local-destructor", Caller::kThreadLocalDestructor},
                 {"key-destructor", Caller::kKeyDestructor}};
  for (const auto& c : callers) {
    if (std::strcmp(name, c.name) == 0) return c.caller;
  }
  return Caller::kInvalid;
}

void CallEarliest(int argc, char** argv, char**) {
  alarm(kHostAlarmSeconds);
  if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "racing") != 0)) return;
  racing = argc == 3;
  caller = Parse(argv[1]);
  if (caller == Caller::kInvalid || (caller == Caller::kPreinit && racing)) {
    caller = Caller::kInvalid;
    return;
  }
  if (caller == Caller::kPreinit) {
    Init();
    return;
  }
  if (caller == Caller::kKeyDestructor && pthread_key_create(&key, CallInitWithTheValue) != 0) {
    caller = Caller::kInvalid;
    return;
  }
  threadStarted = pthread_create(&thread, nullptr, Run, nullptr) == 0;
  if (threadStarted && !racing) pthread_join(thread, nullptr);
}
BEFORE_EVERY_START_UP_ROUTINE(CallEarliest);

}  // namespace

int main() {
  if (caller == Caller::kInvalid || (caller != Caller::kPreinit && !threadStarted)) return 2;
  if (racing) pthread_join(thread, nullptr);
  Init();
  return 0;
}
