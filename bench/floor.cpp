// The floor of hello's design: the baseline plus what the design cannot do without, one
// detached thread created by a start-up routine before main, and main waiting for it before
// the raw write.
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <iostream>

namespace {

// A futex word, as std::atomic<int>::wait is on Linux (libstdc++ 11 and later), written out
// so that the floor builds with older run times too.
std::atomic<int> ready{0};

void* MakeReady(void*) {
  ready.store(1, std::memory_order_release);
  syscall(SYS_futex, &ready, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  return nullptr;
}

void WaitUntilReady() {
  while (ready.load(std::memory_order_acquire) == 0) {
    syscall(SYS_futex, &ready, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
  }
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
  write(STDERR_FILENO, "something", 9);
  std::cout << "Hello, world!" << std::endl;
  return 0;
}
