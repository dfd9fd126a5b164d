// SPDX-License-Identifier: MIT
// The cost of crossing the Init boundary once the component is ready, against the same
// 9-byte write made directly under a plain mutex, and against its floor, the guarded write
// (guarded_write.cpp). Standard error goes to /dev/null, so the figures are of the calls, not
// of a terminal.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "export/export.h"
#include "guarded_write.h"

namespace {

std::mutex plainMutex;

void RawWrite(benchmark::State& state) {
  for (auto _ : state) {
    std::lock_guard lock(plainMutex);
    benchmark::DoNotOptimize(write(STDERR_FILENO, "something", 9));
  }
}

// The raw write with the guards that the component's write needs on POSIX.
void GuardedRawWrite(benchmark::State& state) {
  for (auto _ : state) GuardedWrite("something", 9);
}

void InitWhenReady(benchmark::State& state) {
  for (auto _ : state) Init();
}

BENCHMARK(RawWrite)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(GuardedRawWrite)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(InitWhenReady)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const int devNull = open("/dev/null", O_WRONLY);
  dup2(devNull, STDERR_FILENO);
  close(devNull);
  Init();  // the component is ready from here on
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
