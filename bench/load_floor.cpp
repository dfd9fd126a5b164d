// SPDX-License-Identifier: MIT
// The floor of a shared library that does what libexport.so does, written as plainly as it can
// be: a constructor that starts a thread, which marks a futex word ready and wakes its
// sleepers; an Init that sleeps on the word until it is ready and then makes the guarded write
// of the same bytes (guarded_write.cpp). Built with the project's hardening, without exceptions
// and linked as the component's shared library is (the C driver, Init alone exported), so that
// the loader's work for it is the least such an object can cost.
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>

#include "guarded_write.h"

namespace {

std::atomic<std::uint32_t> ready{0};

void* MakeReady(void*) {
  ready.store(1, std::memory_order_release);
  syscall(SYS_futex, &ready, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  return nullptr;
}

struct StartUp {
  StartUp() {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, MakeReady, nullptr) == 0) pthread_detach(thread);
  }
};
const StartUp startUp;

}  // namespace

extern "C" __attribute__((visibility("default"))) void Init() {
  while (ready.load(std::memory_order_acquire) == 0) {
    syscall(SYS_futex, &ready, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
  }
  GuardedWrite("something", 9);
}
