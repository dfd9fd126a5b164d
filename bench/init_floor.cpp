// SPDX-License-Identifier: MIT
// Init once ready against its floor, the guarded write (guarded_write.cpp) of the same bytes,
// from one thread, standard error on /dev/null. Rounds alternate between the two, the first of
// each round taking turns, so that a slow spell of the machine falls on both alike; each round
// times a batch of calls of each. Prints each round's ratio and their median.
//
//   init_floor [ROUNDS [CALLS]]     (15 rounds of 200,000 calls by default)
//   init_floor count WHAT CALLS     makes the calls untimed, for callgrind to count
//                                   (init_instructions.py): WHAT is init, or floor, the
//                                   guarded write behind the plainest ready check, an
//                                   acquire load and a compare (CheckedGuardedWrite)
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "export/export.h"
#include "guarded_write.h"

namespace {

double Now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// Nanoseconds per call.
template <typename Call>
double Time(long calls, Call call) {
  const double start = Now();
  for (long i = 0; i < calls; ++i) call();
  return (Now() - start) / static_cast<double>(calls);
}

std::atomic<int> ready{1};

// The floor of Init once ready: the one check a ready component cannot do without, then the
// guarded write.
[[gnu::noinline]] void CheckedGuardedWrite() {
  if (ready.load(std::memory_order_acquire) != 1) std::abort();
  GuardedWrite("something", 9);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int devNull = open("/dev/null", O_WRONLY);
  dup2(devNull, STDERR_FILENO);
  close(devNull);
  Init();  // the component is ready from here on
  if (argc == 4 && std::strcmp(argv[1], "count") == 0) {
    const long calls = std::atol(argv[3]);
    const bool init = std::strcmp(argv[2], "init") == 0;
    for (long i = 0; i < calls; ++i) init ? Init() : CheckedGuardedWrite();
    return 0;
  }
  const int rounds = std::max(argc > 1 ? std::atoi(argv[1]) : 15, 1);
  const long calls = argc > 2 ? std::atol(argv[2]) : 200000;
  auto init = [] { Init(); };
  auto floor = [] { GuardedWrite("something", 9); };
  Time(calls, init);  // warm both up
  Time(calls, floor);

  std::vector<double> initTimes, floorTimes, ratios;
  for (int round = 0; round < rounds; ++round) {
    double i, f;
    if (round % 2 == 0) {
      i = Time(calls, init);
      f = Time(calls, floor);
    } else {
      f = Time(calls, floor);
      i = Time(calls, init);
    }
    initTimes.push_back(i);
    floorTimes.push_back(f);
    ratios.push_back(i / f);
    std::printf("round %2d  Init %6.1f ns  guarded write %6.1f ns  ratio %.3f\n", round + 1, i, f,
                i / f);
  }
  std::printf("median    Init %6.1f ns  guarded write %6.1f ns  ratio %.3f\n", Median(initTimes),
              Median(floorTimes), Median(ratios));
  return 0;
}
