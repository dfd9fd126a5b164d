// SPDX-License-Identifier: MIT
// The memory-order check's atomics and plain fields: std::atomic's spelling over Relacy's, so
// that the component's core compiles here as it is. Each access passes its place in the
// source on to Relacy, whose reports then name the core's own lines, and to the mutant: the
// one access that a run weakens, named by its file, line and argument.
//
// Every access names its order (no member takes a default), as environment.h asks.
#ifndef VERIFY_RELACY_ATOMICS_H
#define VERIFY_RELACY_ATOMICS_H

// The standard headers first, since Relacy's own defines names that some of them use.
// clang-format off
#include <atomic>
#include <cstring>
#include <source_location>

#include <relacy/relacy.hpp>
// clang-format on

// Relacy spells its own orders with the standard's names; here they are the standard's.
#undef memory_order_relaxed
#undef memory_order_consume
#undef memory_order_acquire
#undef memory_order_release
#undef memory_order_acq_rel
#undef memory_order_seq_cst

namespace check {

using Where = std::source_location;

// The access that a run weakens: the order argument (slot 0, or 1 for a compare-and-swap's
// order on failure) of the call at file:line, which takes order instead. file is the name
// without its folder; null for no mutant.
struct Mutant {
  const char* file = nullptr;
  unsigned line = 0;
  int slot = 0;
  std::memory_order order = std::memory_order_relaxed;
  bool applied = false;  // whether any access took the mutant's order
};
inline Mutant mutant;

inline rl::memory_order ToRelacy(std::memory_order order) {
  switch (order) {
    case std::memory_order_relaxed:
      return rl::mo_relaxed;
    case std::memory_order_consume:
    case std::memory_order_acquire:
      return rl::mo_acquire;
    case std::memory_order_release:
      return rl::mo_release;
    case std::memory_order_acq_rel:
      return rl::mo_acq_rel;
    case std::memory_order_seq_cst:
      break;
  }
  return rl::mo_seq_cst;
}

inline const char* BaseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

// The order an access takes: the code's, unless the access is the mutant.
inline rl::memory_order Take(std::memory_order code, const Where& at, int slot) {
  if (mutant.file != nullptr && at.line() == mutant.line && slot == mutant.slot &&
      std::strcmp(BaseName(at.file_name()), mutant.file) == 0) {
    mutant.applied = true;
    return ToRelacy(mutant.order);
  }
  return ToRelacy(code);
}

// A compare-and-swap given one order fails with the same, less any release.
inline rl::memory_order OnFailure(rl::memory_order success) {
  if (success == rl::mo_release) return rl::mo_relaxed;
  if (success == rl::mo_acq_rel) return rl::mo_acquire;
  return success;
}

inline rl::debug_info Debug(const Where& at) {
  return rl::debug_info(at.function_name(), BaseName(at.file_name()), at.line());
}

template <typename T>
class Atomic {
 public:
  // Zero, or the value given, as a constant initialisation makes it: before any thread runs.
  Atomic(T value = T{}, const Where& at = Where::current()) : atomic_() {
    atomic_.store(value, rl::mo_relaxed, Debug(at));
  }

  T load(std::memory_order order, const Where& at = Where::current()) const {
    return atomic_.load(Take(order, at, 0), Debug(at));
  }
  void store(T value, std::memory_order order, const Where& at = Where::current()) {
    atomic_.store(value, Take(order, at, 0), Debug(at));
  }
  T exchange(T value, std::memory_order order, const Where& at = Where::current()) {
    return atomic_.exchange(value, Take(order, at, 0), Debug(at));
  }
  bool compare_exchange_strong(T& expected, T desired, std::memory_order order,
                               const Where& at = Where::current()) {
    const rl::memory_order success = Take(order, at, 0);
    return atomic_.compare_exchange_strong(expected, desired, success, Debug(at),
                                           OnFailure(success), Debug(at));
  }
  bool compare_exchange_strong(T& expected, T desired, std::memory_order success,
                               std::memory_order failure, const Where& at = Where::current()) {
    return atomic_.compare_exchange_strong(expected, desired, Take(success, at, 0), Debug(at),
                                           Take(failure, at, 1), Debug(at));
  }
  // May fail although the value was expected, as the standard's may.
  bool compare_exchange_weak(T& expected, T desired, std::memory_order order,
                             const Where& at = Where::current()) {
    const rl::memory_order success = Take(order, at, 0);
    return atomic_.compare_exchange_weak(expected, desired, success, Debug(at),
                                         OnFailure(success), Debug(at));
  }

  // The kernel's side of a futex word (Linux): FUTEX_WAIT compares the word and sleeps in one
  // step, so that a wake that comes after the comparison finds the thread asleep; a sleeper may
  // also wake for no reason (Relacy's scheduler does that now and then, as a signal would). The
  // comparison is a relaxed load behind a sequentially consistent fence, as each call's entry
  // into the kernel orders it against the other's. A sleeper that a wake ends is ordered after
  // the waker, as the kernel's lock orders them; one whose comparison fails, or that wakes for
  // no reason, is ordered after nothing.
  void FutexWait(T expected, const Where& at = Where::current()) {
    rl::context& c = rl::ctx();
    c.sched();
    c.atomic_thread_fence_seq_cst();
    T now;
    {
      rl::preemption_disabler atOnce(c);
      now = atomic_.load(rl::mo_relaxed, Debug(at));
    }
    if (now == expected) atomic_.wait(c, false, true, Debug(at));
  }
  // FUTEX_WAKE: wakes up to count of the threads asleep in FutexWait on the word.
  void FutexWake(int count, const Where& at = Where::current()) {
    rl::context& c = rl::ctx();
    c.sched();
    c.atomic_thread_fence_seq_cst();
    atomic_.wake(c, count, Debug(at));
  }

 private:
  mutable rl::atomic<T> atomic_;
};

// A plain field: Relacy reports two accesses to it that no happens-before orders.
template <typename T>
class Plain {
 public:
  Plain(T value = T{}) : var_(value) {}
  T get(const Where& at = Where::current()) const { return var_(Debug(at)).load(); }
  void set(T value, const Where& at = Where::current()) { var_(Debug(at)) = value; }

 private:
  rl::var<T> var_;
};

}  // namespace check

#endif
