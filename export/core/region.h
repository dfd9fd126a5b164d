// SPDX-License-Identifier: MIT
// The allocator's region: blocks taken from a fixed region by any number of threads at once,
// each block given to one of them alone. Only the region's use is shared, and it orders
// nothing: what a thread writes into its block reaches another only through orders of its
// own (the gate, for init's products).
//
// Over an environment (environment.h).
#ifndef EXPORT_CORE_REGION_H
#define EXPORT_CORE_REGION_H

#include <atomic>
#include <cstddef>

namespace export_component::core {

// Takes size bytes at a multiple of alignment (a power of two) from a region of capacity
// bytes, of which used are taken: returns whether there was room, and the block's offset in
// start.
template <typename Env>
bool TakeFromRegion(typename Env::template Atomic<std::size_t>& used, std::size_t size,
                    std::size_t alignment, std::size_t capacity, std::size_t& start) {
  std::size_t seen = used.load(std::memory_order_relaxed);
  for (;;) {
    start = (seen + alignment - 1) & ~(alignment - 1);
    if (start + size > capacity) return false;
    if (used.compare_exchange_weak(seen, start + size, std::memory_order_relaxed)) return true;
  }
}

}  // namespace export_component::core

#endif
