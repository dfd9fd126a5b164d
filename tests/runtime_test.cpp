// SPDX-License-Identifier: MIT
// The run time's allocator: the component's objects come from a small region of its own, each
// aligned as asked, and once the region is used up from the C heap; threads that allocate at
// once never get the same bytes. The component may already have taken some of the region at
// start-up, so the tests find the region's end by allocating, not by its address.
#include "runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace runtime = export_component::runtime;

std::uintptr_t Address(const void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

// What Allocate gives lives until the process ends, as the component's objects do: each block
// stays reachable from here, so that a leak checker does not take the heap's for lost.
void* Kept(void* memory) {
  static std::mutex mutex;
  static auto* const kept = new std::vector<void*>;
  const std::lock_guard lock(mutex);
  kept->push_back(memory);
  return memory;
}

struct Block {
  std::uintptr_t start;
  std::size_t size;
};

// No two blocks share a byte.
void ExpectDisjoint(std::vector<Block> blocks) {
  std::sort(blocks.begin(), blocks.end(),
            [](const Block& a, const Block& b) { return a.start < b.start; });
  for (std::size_t i = 1; i < blocks.size(); ++i) {
    EXPECT_LE(blocks[i - 1].start + blocks[i - 1].size, blocks[i].start) << "block " << i;
  }
}

TEST(AllocateTest, EachBlockIsAlignedAsAskedAndTheRegionEndsThenTheHeapServes) {
  // Sizes and alignments as the component's objects have them, in an order that needs padding.
  // The largest alignment asked is the largest that Allocate promises, the C++ library's
  // alignof(std::max_align_t): 16 on most CPUs, 8 on s390x and 32-bit ARM.
  constexpr std::size_t kLargest = alignof(std::max_align_t);
  const std::pair<std::size_t, std::size_t> cases[] = {
      {1, 1}, {8, 8}, {2, 2}, {16, kLargest}, {3, 1}, {4, 4}, {8, 8}, {1, 1}};
  std::vector<Block> blocks;
  // The region's blocks come one after another, each at the first address after the one
  // before that its alignment allows; the first block that does not is the first past the
  // region's end.
  std::uintptr_t regionEnd = 0;
  bool pastTheRegion = false;
  for (int round = 0; round < 16; ++round) {
    for (const auto& [size, alignment] : cases) {
      void* const memory = Kept(runtime::Allocate(size, alignment));
      ASSERT_NE(memory, nullptr);
      EXPECT_EQ(Address(memory) % alignment, 0u) << size << " bytes aligned to " << alignment;
      std::memset(memory, 0xA5, size);
      if (blocks.empty()) regionEnd = Address(memory) + size;
      if (!blocks.empty() && !pastTheRegion) {
        const Block& last = blocks.back();
        const std::uintptr_t next = (last.start + last.size + alignment - 1) & ~(alignment - 1);
        if (Address(memory) == next) {
          regionEnd = Address(memory) + size;
        } else {
          pastTheRegion = true;
        }
      }
      blocks.push_back({Address(memory), size});
    }
  }
  EXPECT_TRUE(pastTheRegion) << "the region never ran out";
  // The region is small: what it gave in a row spans no more than its 64 bytes.
  EXPECT_LE(regionEnd - blocks.front().start, 64u);
  ExpectDisjoint(blocks);
}

TEST(AllocateTest, ABlockLargerThanTheRegionComesFromTheHeapAlignedForAnything) {
  for (const std::size_t size : {65u, 100u, 4096u}) {
    SCOPED_TRACE(size);
    auto* const memory =
        static_cast<unsigned char*>(Kept(runtime::Allocate(size, alignof(std::max_align_t))));
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(Address(memory) % alignof(std::max_align_t), 0u);
    std::memset(memory, 0x5A, size);
    EXPECT_EQ(memory[size - 1], 0x5A);
  }
}

// Threads that allocate at the same moment contend for the region's next free byte; each loses
// to the others in turn and tries again from where they left it, and none gets bytes that
// another has. The threads start together on a gate, so that their first calls meet.
TEST(AllocateTest, ThreadsAllocatingAtOnceGetDisjointBlocks) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 16;
  std::atomic<int> waiting{kThreads};
  std::vector<std::vector<Block>> perThread(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      waiting.fetch_sub(1);
      while (waiting.load() != 0) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        const std::size_t size = 1 + static_cast<std::size_t>((t + i) % 4);
        void* const memory = runtime::Allocate(size, 1);
        perThread[static_cast<std::size_t>(t)].push_back({Address(memory), size});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<Block> all;
  for (const auto& blocks : perThread) all.insert(all.end(), blocks.begin(), blocks.end());
  for (const Block& block : all) Kept(reinterpret_cast<void*>(block.start));
  ExpectDisjoint(all);
}

}  // namespace
