// SPDX-License-Identifier: MIT
// Runs a program whose writes of exactly COUNT bytes to standard error fail with the error
// number ERROR, all the others going through: a stream that fails for one write and not for the
// next, as a process-level test needs to see which failure a program reports (Linux, x86-64 and
// AArch64; a seccomp filter, which the program keeps across exec).
//
//   fail_write_launcher ERROR COUNT PROGRAM [ARGUMENT...]
//
// Exits 2 for bad use, 77 where the system has no such filter; otherwise it is the program.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "seccomp_filter.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const int error = std::atoi(argv[1]);
  const auto count = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const seccomp_filter::Rule failTheWrite{SYS_write, seccomp_filter::Refuse(error),
                                          {0, STDERR_FILENO}, {2, count}};
  if (seccomp_filter::Install(&failTheWrite, 1) != 0) return 77;
  execv(argv[3], argv + 3);
  std::perror("fail_write_launcher: exec");
  return 2;
}
