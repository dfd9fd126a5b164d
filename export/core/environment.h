// SPDX-License-Identifier: MIT
// The component's concurrency core (life_cycle.h, word_lock.h, futex_event.h, region.h) is
// written once, over an environment: a class whose members supply the atomics, the plain
// fields that one thread writes and another reads, and the calls into the system. The
// product's environments take std::atomic, the fields as they are and the OS seam; the
// memory-order check supplies its checker's atomics and variables instead, and stand-ins for
// the kernel, so that it checks this code and not a copy of it.
//
// Every atomic access in the core names its memory order: the check's atomics have no default.
//
// What an environment has, besides what each part of the core asks of it:
//   template <typename T> using Atomic    an atomic with std::atomic's members and orders
//   template <typename T> using Plain     a field with get() and set(), never accessed by two
//                                         threads without a happens-before between them
#ifndef EXPORT_CORE_ENVIRONMENT_H
#define EXPORT_CORE_ENVIRONMENT_H

#include <atomic>

// A path that runs before the component is ready, or while a fork is under way: kept out of
// line and apart, so that a call once the component is ready saves no register it does not
// use and runs straight through.
#if defined(__GNUC__)
#define EXPORT_SLOW_PATH [[gnu::noinline, gnu::cold]]
#elif defined(_MSC_VER)
#define EXPORT_SLOW_PATH __declspec(noinline)
#else
#define EXPORT_SLOW_PATH
#endif

namespace export_component::core {

// A plain field, as the product keeps it: the value itself, constant-initialised.
template <typename T>
struct PlainField {
  T value;
  T get() const { return value; }
  void set(T v) { value = v; }
};

// The product's atomics and fields.
struct StandardMemory {
  template <typename T>
  using Atomic = std::atomic<T>;
  template <typename T>
  using Plain = PlainField<T>;
};

}  // namespace export_component::core

#endif
