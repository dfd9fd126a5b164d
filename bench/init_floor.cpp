// SPDX-License-Identifier: MIT
// Init once ready against its floor, the guarded write (guarded_write.cpp) of the same bytes,
// from one thread, standard error on /dev/null. Rounds alternate between the two, the first of
// each round taking turns, so that a slow spell of the machine falls on both alike; each round
// times a batch of calls of each. Prints each round's ratio, then their median [quartiles].
//
//   init_floor [ROUNDS [CALLS]]     (15 rounds of 200,000 calls by default)
//   init_floor count WHAT CALLS     makes the calls untimed, for callgrind to count
//                                   (init_instructions.py). WHAT is one of
//     init     Init
//     print    what Init hands over to once ready, the run time's print, called directly:
//              Init with its ready check taken out
//     floor    the guarded write behind the plainest ready check, an acquire load and a
//              compare (CheckedGuardedWrite)
//     write    the guarded write called the same way without the check
//     once     the guarded write behind pthread_once, a plain library's ready check
#include <fcntl.h>
#include <pthread.h>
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
#include "runtime.h"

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

[[gnu::noinline]] void UncheckedGuardedWrite() { GuardedWrite("something", 9); }

pthread_once_t once = PTHREAD_ONCE_INIT;
void Nothing() {}

[[gnu::noinline]] void OnceGuardedWrite() {
  pthread_once(&once, Nothing);
  GuardedWrite("something", 9);
}

// A print lock of its own, taken the way Init takes the component's.
export_component::runtime::PerProcess process;

[[gnu::noinline]] void PrintAlone() { export_component::runtime::Print(process, "something", 9); }

using Call = void (*)();

Call Named(const char* what) {
  if (std::strcmp(what, "init") == 0) return Init;
  if (std::strcmp(what, "print") == 0) return PrintAlone;
  if (std::strcmp(what, "floor") == 0) return CheckedGuardedWrite;
  if (std::strcmp(what, "write") == 0) return UncheckedGuardedWrite;
  if (std::strcmp(what, "once") == 0) return OnceGuardedWrite;
  return nullptr;
}

// The q-quantile of values, between the two nearest by linear interpolation (the quartiles of
// bench/spread.py).
double Quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  const double position = q * static_cast<double>(values.size() - 1);
  const auto below = static_cast<std::size_t>(position);
  const std::size_t above = std::min(below + 1, values.size() - 1);
  return values[below] + (position - static_cast<double>(below)) * (values[above] - values[below]);
}

double Median(const std::vector<double>& values) { return Quantile(values, 0.5); }

}  // namespace

int main(int argc, char** argv) {
  const int devNull = open("/dev/null", O_WRONLY);
  dup2(devNull, STDERR_FILENO);
  close(devNull);
  Init();  // the component is ready from here on
  if (argc == 4 && std::strcmp(argv[1], "count") == 0) {
    const Call call = Named(argv[2]);
    if (call == nullptr) return 2;
    export_component::platform::Create(process.printLock);
    pthread_once(&once, Nothing);
    const long calls = std::atol(argv[3]);
    for (long i = 0; i < calls; ++i) call();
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
  std::printf("median    Init %6.1f ns  guarded write %6.1f ns  ratio %.3f [%.3f-%.3f]\n",
              Median(initTimes), Median(floorTimes), Median(ratios), Quantile(ratios, 0.25),
              Quantile(ratios, 0.75));
  return 0;
}
