// SPDX-License-Identifier: MIT
// The join floor, for the system calls from exec to the first Init returning: the fewest that
// hello's design can make there, written as plainly as possible. A start-up routine creates one
// thread, which does nothing; main, after the first greeting, joins it (the kernel wakes the
// joiner as the thread ends, so the thread makes no wake of its own) and makes the guarded write
// of Init's bytes. SIGPIPE and SIGXFSZ are ignored, as hello ignores them.
#include <pthread.h>

#include <csignal>
#include <iostream>

#include "guarded_write.h"

namespace {

pthread_t thread;

void* Nothing(void*) { return nullptr; }

struct StartUp {
  StartUp() { pthread_create(&thread, nullptr, Nothing, nullptr); }
};
const StartUp startUp;

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  std::cout << "Hello, world!" << std::endl;
  pthread_join(thread, nullptr);
  GuardedWrite("something", 9);
  std::cout << "Hello, world!" << std::endl;
  return 0;
}
