// SPDX-License-Identifier: MIT
// The floor of a shared library that does what libexport.so does, written as plainly as it can
// be: a constructor that starts a thread, which marks a futex word ready and wakes its
// sleepers; an Init that sleeps on the word until it is ready and then makes the guarded write
// of the same bytes (guarded_write.cpp). Built with the project's hardening, without exceptions
// and linked as the component's shared library is (the C driver, Init alone exported), so that
// the loader's work for it is the least such an object can cost.
//
// Built a second time with LOAD_FLOOR_HARDENED, as the hardened floor of a shared library: the
// same plus each safeguard that the component takes, in the plainest way (as in
// hardened_floor.cpp): the thread detached, with a small stack and every signal blocked from its
// attributes; the ready word in a page of its own that every child of fork gets zeroed; a fork
// handler that zeroes it where the kernel did not.
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>

#include "guarded_write.h"

namespace {

#ifdef LOAD_FLOOR_HARDENED
struct alignas(4096) PerProcess {
  std::atomic<std::uint32_t> word;
};
PerProcess perProcess;
std::atomic<std::uint32_t>& ready = perProcess.word;
#else
std::atomic<std::uint32_t> ready{0};
#endif

void* MakeReady(void*) {
  ready.store(1, std::memory_order_release);
  syscall(SYS_futex, &ready, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  return nullptr;
}

#ifdef LOAD_FLOOR_HARDENED
void ForgetInChild() { ready.store(0, std::memory_order_relaxed); }

struct StartUp {
  StartUp() {
    madvise(&perProcess, sizeof perProcess, MADV_WIPEONFORK);
    pthread_atfork(nullptr, nullptr, ForgetInChild);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    sigset_t everySignal;
    sigfillset(&everySignal);
    pthread_t thread;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 32)
    pthread_attr_setsigmask_np(&attributes, &everySignal);
    pthread_create(&thread, &attributes, MakeReady, nullptr);
#else
    // Without the mask in the attributes, the thread inherits the creating thread's.
    sigset_t previous;
    pthread_sigmask(SIG_SETMASK, &everySignal, &previous);
    pthread_create(&thread, &attributes, MakeReady, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
#endif
    pthread_attr_destroy(&attributes);
  }
};
#else
struct StartUp {
  StartUp() {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, MakeReady, nullptr) == 0) pthread_detach(thread);
  }
};
#endif
const StartUp startUp;

}  // namespace

extern "C" __attribute__((visibility("default"))) void Init() {
  while (ready.load(std::memory_order_acquire) == 0) {
    syscall(SYS_futex, &ready, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
  }
  GuardedWrite("something", 9);
}
