// SPDX-License-Identifier: MIT
// Standard error made a pipe that the host has filled, so that every write to it blocks until
// the host drains it, and a thread stuck in the component's write holds the print lock for as
// long as the host likes; then drained into the standard error that the host was given, without
// the filler (POSIX). A child of fork shares the pipe, and its writes come through too.
#ifndef TESTS_SUPPORT_FULL_PIPE_H
#define TESTS_SUPPORT_FULL_PIPE_H

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>

struct FullPipe {
  int readEnd = -1;
  int given = -1;  // the standard error the host was given
  std::size_t filled = 0;
};

// Makes standard error a full pipe that nobody reads until DrainFullPipe. Returns false if it
// cannot.
inline bool MakeStandardErrorAFullPipe(FullPipe& pipeOut) {
  int ends[2];
  if (pipe(ends) != 0) return false;
  pipeOut.readEnd = ends[0];
  pipeOut.given = dup(STDERR_FILENO);
  if (pipeOut.given < 0 || fcntl(ends[1], F_SETFL, O_NONBLOCK) != 0) return false;
  static const char filler[4096] = {};
  for (;;) {
    const ssize_t written = write(ends[1], filler, sizeof filler);
    if (written > 0) {
      pipeOut.filled += static_cast<std::size_t>(written);
    } else if (errno == EAGAIN) {
      break;
    } else {
      return false;
    }
  }
  // A write of one byte more may still fit where the pipe's last page has room.
  while (write(ends[1], filler, 1) == 1) ++pipeOut.filled;
  if (fcntl(ends[1], F_SETFL, 0) != 0 || dup2(ends[1], STDERR_FILENO) < 0) return false;
  close(ends[1]);
  return true;
}

// A thread's entry, given the FullPipe: copies what comes through the pipe, after the filler, to
// the standard error the host was given, until every writer has closed it.
inline void* DrainFullPipe(void* full) {
  const FullPipe& pipeOut = *static_cast<const FullPipe*>(full);
  char buffer[4096];
  std::size_t skip = pipeOut.filled;
  for (;;) {
    const ssize_t got = read(pipeOut.readEnd, buffer, sizeof buffer);
    if (got == 0) return nullptr;
    if (got < 0) {
      if (errno == EINTR) continue;
      return nullptr;
    }
    std::size_t from = 0;
    const auto size = static_cast<std::size_t>(got);
    if (skip > 0) {
      from = skip < size ? skip : size;
      skip -= from;
    }
    if (from < size && write(pipeOut.given, buffer + from, size - from) < 0) return nullptr;
  }
}

#endif
