// SPDX-License-Identifier: MIT
// The hardened floor: the floor plus each safeguard that hello's component takes to be safe in
// any host, each done once and in the plainest way, with none of the component's structure:
//   - the thread starts with every signal blocked, from its thread attributes;
//   - what belongs to one process lives in one page that every child of fork gets zeroed;
//   - fork handlers are registered;
//   - SIGPIPE and SIGXFSZ are ignored, as hello ignores them;
//   - the raw write blocks the signals that a failed write raises, under a clean-up handler that
//     restores the mask if the thread is cancelled in the write.
// Built fully static, each function and object in a section of its own, and without exceptions,
// as the component is, so that the clean-up handler is the C library's setjmp form.
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdint>
#include <iostream>

namespace {

constexpr std::size_t kPageSize = 4096;

// What belongs to this process alone, in a page of its own: a child of fork starts with it zeroed.
struct alignas(kPageSize) PerProcess {
  std::atomic<std::uint32_t> ready;  // a futex word: 0, then 1 once the thread has run
};
static_assert(sizeof(PerProcess) == kPageSize);
PerProcess perProcess;

void* MakeReady(void*) {
  perProcess.ready.store(1, std::memory_order_release);
  syscall(SYS_futex, &perProcess.ready, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  return nullptr;
}

void WaitUntilReady() {
  while (perProcess.ready.load(std::memory_order_acquire) == 0) {
    syscall(SYS_futex, &perProcess.ready, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
  }
}

// Where the kernel cannot wipe the page, a child of fork zeroes it itself.
void ForgetInChild() { perProcess.ready.store(0, std::memory_order_relaxed); }

void StartThread() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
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

struct StartUp {
  StartUp() {
    if (getauxval(AT_PAGESZ) == kPageSize) {
      madvise(&perProcess, sizeof perProcess, MADV_WIPEONFORK);
    }
    pthread_atfork(nullptr, nullptr, ForgetInChild);
    StartThread();
  }
};
const StartUp startUp;

void RestoreMask(void* previous) {
  pthread_sigmask(SIG_SETMASK, static_cast<const sigset_t*>(previous), nullptr);
}

void WriteToStandardError(const char* bytes, std::size_t size) {
  sigset_t writeSignals;
  sigemptyset(&writeSignals);
  sigaddset(&writeSignals, SIGPIPE);
  sigaddset(&writeSignals, SIGXFSZ);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &writeSignals, &previous);
  pthread_cleanup_push(RestoreMask, &previous);
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, bytes, size);
  pthread_cleanup_pop(0);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  std::cout << "Hello, world!" << std::endl;
  WaitUntilReady();
  WriteToStandardError("something", 9);
  std::cout << "Hello, world!" << std::endl;
  return 0;
}
