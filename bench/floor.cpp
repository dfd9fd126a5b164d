// SPDX-License-Identifier: MIT
// The floor of hello's design: the baseline plus what the design cannot do without, one
// detached thread created by a start-up routine before main, and main waiting for it before
// the raw write.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <iostream>

#ifndef __cpp_lib_atomic_wait
#include <linux/futex.h>
#include <sys/syscall.h>

#include <climits>
#endif

namespace {

std::atomic<int> ready{0};

#ifdef __cpp_lib_atomic_wait
void MakeReadyAndWake() {
  ready.store(1, std::memory_order_release);
  ready.notify_all();
}

void WaitUntilReady() { ready.wait(0, std::memory_order_acquire); }
#else
// libstdc++ before 11 has no atomic wait; on Linux that wait is a futex wait, made here by hand.
void MakeReadyAndWake() {
  ready.store(1, std::memory_order_release);
  syscall(SYS_futex, &ready, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void WaitUntilReady() {
  while (ready.load(std::memory_order_acquire) == 0) {
    syscall(SYS_futex, &ready, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
  }
}
#endif

void* MakeReady(void*) {
  MakeReadyAndWake();
  return nullptr;
}

struct StartUp {
  StartUp() {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    pthread_create(&thread, &attributes, MakeReady, nullptr);
    pthread_attr_destroy(&attributes);
  }
};
const StartUp startUp;

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  std::cout << "Hello, world!" << std::endl;
  WaitUntilReady();
  // Like the component's write, whose failure hello's run does not stop for.
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, "something", 9);
  std::cout << "Hello, world!" << std::endl;
  return 0;
}
