// SPDX-License-Identifier: MIT
// The cost of crossing the Init boundary once the component is ready, against the same
// 9-byte write made directly under a plain mutex. Standard error goes to /dev/null, so the
// figures are of the calls, not of a terminal.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>

#include "export/export.h"

namespace {

std::mutex plainMutex;

void RawWrite(benchmark::State& state) {
  for (auto _ : state) {
    std::lock_guard lock(plainMutex);
    benchmark::DoNotOptimize(write(STDERR_FILENO, "something", 9));
  }
}

// The raw write with the SIGPIPE guard that the component's write needs on POSIX.
void GuardedRawWrite(benchmark::State& state) {
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  for (auto _ : state) {
    std::lock_guard lock(plainMutex);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    benchmark::DoNotOptimize(write(STDERR_FILENO, "something", 9));
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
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
