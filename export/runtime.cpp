#include "runtime.h"

#include "platform/platform.h"
#include "uuid.h"

namespace export_component::runtime {
namespace {

// Process-wide, taken again freely by the thread that holds it.
platform::Lock* printLock = nullptr;

}  // namespace

void Start() { printLock = platform::NewLock(); }

void Print(const char* bytes, std::size_t size) {
  platform::Acquire(printLock);
  platform::WriteToStandardError(bytes, size);
  platform::Release(printLock);
}

void RunInitializers() {
  // The standard facilities that init uses, the allocator and the wall clock, need no
  // set-up of their own, so the component's initialiser is the only one with work to do.
  init();
}

}  // namespace export_component::runtime
