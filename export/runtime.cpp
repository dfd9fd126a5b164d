// SPDX-License-Identifier: MIT
#include "runtime.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>

#include "core/environment.h"
#include "core/region.h"
#include "platform/platform.h"

namespace export_component::runtime {
namespace {

// The component's own objects come from here, so that initialisation takes nothing from the
// C++ heap, whose first use on a new thread costs setting up an arena for it. The region
// holds what the component allocates; anything more comes from the C heap, which, up to the
// alignment of max_align_t, is aligned for anything.
alignas(std::max_align_t) unsigned char region[64];
std::atomic<std::size_t> regionUsed{0};

}  // namespace

void Open(PerProcess& process) { platform::Create(process.printLock); }

void* Allocate(std::size_t size, std::size_t alignment) {
  std::size_t start;
  if (core::TakeFromRegion<core::StandardMemory>(regionUsed, size, alignment, sizeof region,
                                                 start)) {
    return region + start;
  }
  void* const memory = std::malloc(size);
  // Without memory for an object that must live, the component cannot go on.
  if (memory == nullptr) platform::AbortProcess();
  return memory;
}

}  // namespace export_component::runtime
