// SPDX-License-Identifier: MIT
// The random source: seeding, the clock-to-seed rule, the generator, and init.
#include "fake_platform.h"
#include "uuid.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using export_component::NanosecondsSinceEpoch;
using export_component::NewXor64Source;
using export_component::seed0;
namespace platform = export_component::platform;
using export_component::Xor64Source;

struct SeedCase {
  std::int64_t seed;
  std::uint64_t state;
};

TEST(Xor64SourceTest, SeedStoresTheBitPatternAndReplacesZero) {
  const SeedCase cases[] = {
      {0, 88172645463325252u},          {1, 1},
      {-1, 0xFFFFFFFFFFFFFFFFu},        {INT64_MIN, 0x8000000000000000u},
      {INT64_MAX, 0x7FFFFFFFFFFFFFFFu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    EXPECT_EQ(NewXor64Source(c.seed)->State(), c.state);
    Xor64Source reseeded;
    reseeded.Seed(12345);
    reseeded.Uint64();
    reseeded.Seed(c.seed);
    EXPECT_EQ(reseeded.State(), c.state);
  }
}

TEST(Xor64SourceTest, GeneratesMarsagliasXorshift64Sequence) {
  Xor64Source source;
  source.Seed(seed0);
  EXPECT_EQ(source.Uint64(), 8748534153485358512u);
  EXPECT_EQ(source.State(), 8748534153485358512u);
  EXPECT_EQ(source(), 3040900993826735515u);
  EXPECT_EQ(source.Int63(), static_cast<std::int64_t>(3453997556048239312u >> 1));
}

TEST(Xor64SourceTest, DrivesStandardDistributions) {
  Xor64Source source;
  source.Seed(seed0);
  std::uniform_int_distribution<int> die(1, 6);
  for (int i = 0; i < 1000; ++i) {
    const int roll = die(source);
    ASSERT_GE(roll, 1);
    ASSERT_LE(roll, 6);
  }
}

// Runs init again. Every source lives until the process ends; the earlier ones are kept
// where leak checkers see them.
void Reinit() {
  static std::vector<Xor64Source*> earlier;
  earlier.push_back(export_component::randSource);
  export_component::init();
}

struct ClockCase {
  const char* what;
  platform::WallTime reading;
  std::int64_t nanoseconds;
};

// The component's own initialisation thread stays held before it starts, so init runs only
// where this test calls it.
TEST(InitTest, SeedsRandSourceWithTheClocksNanosecondsSinceTheEpoch) {
  fake_platform::ReleaseClock();
  const ClockCase cases[] = {
      {"the epoch", {0, 0}, 0},
      {"one nanosecond after", {0, 1}, 1},
      {"one nanosecond before", {-1, 999999999}, -1},
      {"a recent reading", {1766300000, 5}, 1766300000000000005},
      {"a second before the epoch", {-1, 0}, -1000000000},
      {"far past, wrapping", {10000000000, 0}, static_cast<std::int64_t>(10000000000000000000u)},
      {"far before, wrapping", {-10000000000, 0}, 8446744073709551616},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(NanosecondsSinceEpoch(c.reading), c.nanoseconds);

    fake_platform::SetClockReading(c.reading);
    Reinit();
    Xor64Source expected;
    expected.Seed(c.nanoseconds);
    ASSERT_NE(export_component::randSource, nullptr);
    EXPECT_EQ(export_component::randSource->State(), expected.State());
  }
  // The epoch itself seeds with zero, which becomes seed0.
  fake_platform::SetClockReading({0, 0});
  Reinit();
  EXPECT_EQ(export_component::randSource->State(), static_cast<std::uint64_t>(seed0));
}

}  // namespace
