// SPDX-License-Identifier: MIT
// What a thread of this process is blocked in, read from /proc/self/task/TID/syscall: the
// system call and its arguments (Linux). For the hosts that must see a thread asleep in the
// kernel, where it cannot move on by itself, before they go on.
#ifndef TESTS_SUPPORT_BLOCKED_IN_H
#define TESTS_SUPPORT_BLOCKED_IN_H

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

// Reads /proc/self/task/TID/NAME of a thread of this process into text, ended by a zero byte:
// false if there is nothing to read.
template <std::size_t size>
bool ReadThreadFile(pid_t thread, const char* name, char (&text)[size]) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/%s", static_cast<int>(thread), name);
  const int file = open(path, O_RDONLY | O_CLOEXEC);
  if (file < 0) return false;
  const ssize_t got = read(file, text, size - 1);
  close(file);
  if (got <= 0) return false;
  text[got] = '\0';
  return true;
}

struct BlockedIn {
  long systemCall;
  unsigned long arguments[6];
};

// False while the thread runs, or is stopped outside any system call.
inline bool ReadBlockedIn(pid_t thread, BlockedIn& blocked) {
  char text[256];
  if (!ReadThreadFile(thread, "syscall", text)) return false;
  // "running", or the number (-1 outside a system call), the six arguments, the stack pointer
  // and the program counter.
  char* end = nullptr;
  blocked.systemCall = std::strtol(text, &end, 10);
  if (end == text || blocked.systemCall < 0) return false;
  for (unsigned long& argument : blocked.arguments) argument = std::strtoul(end, &end, 16);
  return true;
}

#endif
