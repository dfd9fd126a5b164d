// SPDX-License-Identifier: MIT
// A hardware breakpoint for the hosts that must stop a thread at the very entry of a function,
// where nothing of it has run yet (Linux 5.13 and later, perf_event_paranoid at most 2).
#ifndef TESTS_SUPPORT_BREAKPOINT_H
#define TESTS_SUPPORT_BREAKPOINT_H

#include <linux/hw_breakpoint.h>
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

// A breakpoint on the calling thread at code's first instruction, which sends the thread
// SIGTRAP there each time it gets there. Returns its descriptor, or -1, also where the kernel's
// headers are older than the signal (Linux 5.13, whose attributes are of the seventh size).
inline int BreakpointAt([[maybe_unused]] const void* code) {
#ifndef PERF_ATTR_SIZE_VER7
  errno = ENOSYS;
  return -1;
#else
  perf_event_attr attributes;
  std::memset(&attributes, 0, sizeof attributes);
  attributes.type = PERF_TYPE_BREAKPOINT;
  attributes.size = sizeof attributes;
  attributes.bp_type = HW_BREAKPOINT_X;
  attributes.bp_addr = reinterpret_cast<std::uint64_t>(code);
  attributes.bp_len = sizeof(long);
  attributes.sample_period = 1;
  attributes.exclude_kernel = 1;
  attributes.exclude_hv = 1;
  attributes.sigtrap = 1;
  attributes.remove_on_exec = 1;  // which sigtrap needs
  return static_cast<int>(
      syscall(SYS_perf_event_open, &attributes, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
#endif
}

#endif
