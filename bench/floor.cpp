// The floor of hello's design: the baseline plus what the design cannot do without, one
// detached thread created by a start-up routine before main, and main waiting for it before
// the raw write.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <iostream>

namespace {

std::atomic<int> ready{0};

void* MakeReady(void*) {
  ready.store(1, std::memory_order_release);
  ready.notify_all();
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
  ready.wait(0, std::memory_order_acquire);
  write(STDERR_FILENO, "something", 9);
  std::cout << "Hello, world!" << std::endl;
  return 0;
}
