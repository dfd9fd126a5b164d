// SPDX-License-Identifier: MIT
// The component's process-wide pseudo-random source and the initialiser that seeds it.
#ifndef EXPORT_UUID_H
#define EXPORT_UUID_H

#include <cstdint>

#include "platform/platform.h"

namespace export_component {

// Replaces a zero seed, which would leave xorshift stuck at zero for ever.
inline constexpr std::int64_t seed0 = 88172645463325252;

// Marsaglia's xorshift64 generator (shifts 13, 7, 17), "Xorshift RNGs", J. Stat. Softw.
// 8(14), 2003. Its whole state is one 64-bit word. It meets the uniform random bit generator
// requirements, so it plugs into the <random> distributions.
class Xor64Source {
 public:
  using result_type = std::uint64_t;

  // Seeding never leaves the state zero, and from a non-zero state xorshift never yields zero.
  static constexpr result_type min() { return 1; }
  static constexpr result_type max() { return UINT64_MAX; }

  // The state becomes the seed's two's-complement bit pattern; a zero seed becomes seed0.
  void Seed(std::int64_t seed);
  // The next 64 random bits.
  std::uint64_t Uint64() { return next(); }
  // The next 63 random bits, as a non-negative number.
  std::int64_t Int63() { return static_cast<std::int64_t>(next() >> 1); }
  result_type operator()() { return next(); }

  // The state as it stands, for whoever needs to reproduce a sequence.
  std::uint64_t State() const { return state_; }

 private:
  std::uint64_t next();

  std::uint64_t state_ = 0;
};

// A new source seeded with seed. The caller owns it; like every object the component
// allocates, it lives until the process ends.
Xor64Source* NewXor64Source(std::int64_t seed);

// The process's source: null until init has run, then set once and never freed or replaced.
extern Xor64Source* randSource;

// The seed a wall-clock reading gives: its signed nanoseconds since 1970-01-01 00:00:00 UTC,
// in wrapping 64-bit arithmetic.
std::int64_t NanosecondsSinceEpoch(platform::WallTime time);

// The component's own initialiser: seeds randSource from the wall clock. Runs once, during
// component initialisation, before any Init call may go on.
void init();

}  // namespace export_component

#endif
