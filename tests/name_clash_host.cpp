// SPDX-License-Identifier: MIT
// A host whose own names are the ones the component uses inside: a namespace platform with a
// Lock, an Event and the OS layer's functions, a namespace runtime, and plain global init,
// stage, Print, Start and randSource, each with the component's own signature. Linked with the
// static library, every one of them must stay the host's. Had the component one of them too,
// the link would either fail on the duplicate or, where the linker takes the host's and leaves
// the component's object out, have the component call the host's: each function counts its
// calls, and the host prints the counts once Init has returned, when the component has run
// everything it runs.
#include <cstddef>
#include <cstdio>

#include "export/export.h"

namespace {

struct Calls {
  int create, acquire, release, createEvent, set, wait, startThread, runtimeStart,
      runtimePrint, init, start, print;
};
Calls calls;

}  // namespace

namespace platform {

struct Lock {
  int depth;
};
struct Event {
  bool set;
};

void Create(Lock& lock) {
  ++calls.create;
  lock.depth = 0;
}
void Acquire(Lock& lock) {
  ++calls.acquire;
  ++lock.depth;
}
void Release(Lock& lock) {
  ++calls.release;
  --lock.depth;
}
bool Create(Event& event) {
  ++calls.createEvent;
  event.set = false;
  return true;
}
bool Set(Event& event) {
  ++calls.set;
  return event.set = true;
}
void Wait(Event&) { ++calls.wait; }
int StartThread(void (*entry)()) {
  ++calls.startThread;
  entry();
  return 0;
}

}  // namespace platform

namespace runtime {

void Start() { ++calls.runtimeStart; }
void Print(const char*, std::size_t) { ++calls.runtimePrint; }

}  // namespace runtime

int stage = 1;
long randSource = 7;
void init() {
  ++calls.init;
  stage = 2;
}
void Start() { ++calls.start; }
void Print(const char*, std::size_t) { ++calls.print; }

int main() {
  platform::Lock lock;
  platform::Create(lock);
  platform::Acquire(lock);
  platform::Release(lock);
  platform::Event event{};
  platform::Create(event);
  platform::Set(event);
  platform::Wait(event);
  platform::StartThread(init);
  runtime::Start();
  runtime::Print("host", 4);
  Start();
  Print("host", 4);
  Init();
  std::printf("%d %d %d %d %d %d %d %d %d %d %d %d, stage %d, random %ld\n", calls.create,
              calls.acquire, calls.release, calls.createEvent, calls.set, calls.wait,
              calls.startThread, calls.runtimeStart, calls.runtimePrint, calls.init,
              calls.start, calls.print, stage, randSource);
  return 0;
}
