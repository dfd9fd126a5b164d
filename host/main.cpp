// SPDX-License-Identifier: MIT
// hello: greets, hands over to the Export component once, and greets again.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "export/export.h"

#ifdef _WIN32
#include <winerror.h>
#endif

namespace {

// Why the first of hello's writes to standard output that failed, failed. Once a write has
// failed the stream stays failed and writes nothing more, so there is one failure to report.
struct OutputFailure {
  int error = 0;  // errno; 0 while every write has succeeded
#ifdef _WIN32
  // The system's own error code: the C run time reports a pipe whose reader has gone as
  // EINVAL, which says nothing, and keeps what the system said in _doserrno.
  unsigned long systemError = 0;
#endif
};

OutputFailure failure;

void Greet() {
  std::cout << "Hello, world!" << std::endl;
  // errno is what the failed write left only until the next call that fails, Init's own
  // write among them, so it is taken at once.
  if (!std::cout && failure.error == 0) {
    failure.error = errno;
#ifdef _WIN32
    failure.systemError = _doserrno;
#endif
  }
}

// A reader that stopped reading chose to: nothing is said for it, as a program killed by
// SIGPIPE says nothing. The run still did not write what it had to, so it still fails.
bool ReaderHasGone() {
#ifdef _WIN32
  switch (failure.systemError) {
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:  // the pipe is being closed
    case ERROR_PIPE_NOT_CONNECTED:
      return true;
  }
#endif
  return failure.error == EPIPE;
}

// One line, in one write, so that it stays whole on a stream that others write to as well;
// made in place, since a failure to allocate must not take the place of the one reported.
void SayWhyOutputFailed() {
  char line[160];
  const int length =
      std::snprintf(line, sizeof line, "hello: cannot write to standard output: %s\n",
                    std::strerror(failure.error));
  if (length > 0)
    std::fwrite(line, 1, std::min(static_cast<std::size_t>(length), sizeof line - 1), stderr);
}

}  // namespace

int main() {
#ifdef SIGPIPE
  // A write to a pipe whose reader has gone fails here, as it does on Windows, instead of
  // ending the process; the stream records the failure and the run goes on.
  std::signal(SIGPIPE, SIG_IGN);
#endif
#ifdef SIGXFSZ
  // Likewise a write to a file at the process's file size limit (RLIMIT_FSIZE): it fails
  // with what fitted written, instead of ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
#endif
  Greet();
  Init();
  Greet();
  if (std::cout) return EXIT_SUCCESS;
  if (!ReaderHasGone()) SayWhyOutputFailed();
  return EXIT_FAILURE;
}
