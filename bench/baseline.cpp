// SPDX-License-Identifier: MIT
// The yardstick for hello's start-up: the same bytes written the same way, with no component.
#include <unistd.h>

#include <csignal>
#include <iostream>

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  std::cout << "Hello, world!" << std::endl;
  // Like the component's write, whose failure hello's run does not stop for.
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, "something", 9);
  std::cout << "Hello, world!" << std::endl;
  return 0;
}
