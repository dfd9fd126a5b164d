// SPDX-License-Identifier: MIT
#ifndef BENCH_GUARDED_WRITE_H
#define BENCH_GUARDED_WRITE_H

#include <cstddef>

// See guarded_write.cpp.
void GuardedWrite(const char* bytes, std::size_t size);

#endif
