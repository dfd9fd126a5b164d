// A host whose own names are the ones the component uses inside: a namespace platform with a
// Lock, an Event and the OS layer's functions, a namespace runtime, and plain global init,
// stage, Print, Start and randSource, each with the component's own signature. Linked with the
// static library, every one of them must stay the host's: the link fails if the component
// defines one of them too, and the output shows which definitions ran.
#include <cstddef>
#include <cstdio>

#include "export/export.h"

namespace platform {

struct Lock {
  int depth;
};
struct Event {
  bool set;
};

void Create(Lock& lock) { lock.depth = 0; }
void Acquire(Lock& lock) { ++lock.depth; }
void Release(Lock& lock) { --lock.depth; }
bool Create(Event& event) { return !(event.set = false); }
bool Set(Event& event) { return event.set = true; }
void Wait(Event& event) { std::printf("wait %d\n", event.set ? 1 : 0); }
int StartThread(void (*entry)()) {
  entry();
  return 0;
}

}  // namespace platform

namespace runtime {

void Start() { std::printf("runtime start\n"); }
void Print(const char* bytes, std::size_t size) {
  std::printf("runtime print %.*s\n", static_cast<int>(size), bytes);
}

}  // namespace runtime

int stage = 1;
long randSource = 7;
void init() { stage = 2; }
void Start() { std::printf("start %d\n", stage); }
void Print(const char* bytes, std::size_t size) {
  std::printf("print %.*s\n", static_cast<int>(size), bytes);
}

int main() {
  platform::Lock lock;
  platform::Create(lock);
  platform::Acquire(lock);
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
  std::printf("lock %d, random %ld\n", lock.depth, randSource);
  return 0;
}
