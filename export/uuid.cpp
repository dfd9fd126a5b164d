// SPDX-License-Identifier: MIT
#include "uuid.h"

#include <new>

#include "runtime.h"

namespace export_component {

Xor64Source* randSource = nullptr;

void Xor64Source::Seed(std::int64_t seed) {
  if (seed == 0) seed = seed0;
  state_ = static_cast<std::uint64_t>(seed);
}

std::uint64_t Xor64Source::next() {
  std::uint64_t x = state_;
  // Each step is invertible, so a non-zero state stays non-zero: state 1 becomes 0x2001, 0x2041,
  // then 0x40822041.
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  state_ = x;
  return x;
}

Xor64Source* NewXor64Source(std::int64_t seed) {
  auto* source = new (runtime::Allocate(sizeof(Xor64Source), alignof(Xor64Source))) Xor64Source;
  source->Seed(seed);
  return source;
}

// One nanosecond before the epoch reads as {-1, 999999999} and gives -1.
std::int64_t NanosecondsSinceEpoch(platform::WallTime time) {
  // Unsigned arithmetic wraps where signed arithmetic would overflow.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(time.seconds) * 1000000000u +
                                   static_cast<std::uint64_t>(time.nanoseconds));
}

void init() { randSource = NewXor64Source(NanosecondsSinceEpoch(platform::ReadWallClock())); }

}  // namespace export_component
