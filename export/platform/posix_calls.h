// SPDX-License-Identifier: MIT
// For posix.cpp: the calls that its rare paths make, each system's own. Linux makes the
// kernel's calls themselves, through syscall(2), which its futex words need anyway
// (linux.cpp): none is a cancellation point, and a shared library binds nothing more for them
// as it loads. The other systems make the C library's (posix_generic.cpp).
#ifndef EXPORT_PLATFORM_POSIX_CALLS_H
#define EXPORT_PLATFORM_POSIX_CALLS_H

#include <sys/types.h>

#include <cstddef>

namespace export_component::platform {

// Whether the signal, SIGPIPE or SIGXFSZ, is pending for the calling thread or the process.
bool IsPending(int signal);

// Takes the signal, SIGPIPE or SIGXFSZ, which the calling thread blocks, back if it is pending
// for the thread or the process, and returns at once if it is not. No cancellation point.
void TakeBack(int signal);

// write(2) of the bytes to standard error, but no cancellation point.
ssize_t WriteUncancellable(const char* bytes, std::size_t size);

}  // namespace export_component::platform

#endif
