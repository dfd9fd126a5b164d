// SPDX-License-Identifier: MIT
// Seccomp filters for the hosts that put the component on a system as it may be found: one
// whose sandbox refuses a call, or one whose scheduler leaves a thread stopped at a chosen
// system call for as long as the host likes (Linux: x86-64, x86, AArch64, POWER, IBM Z and
// RISC-V).
//
// A filter is the calling thread's, and every thread that it creates afterwards inherits it, as
// does a child of fork; the process's other threads are untouched. A rule names a system call and,
// optionally, the low 32 bits of up to two of its arguments; the first rule that matches decides,
// and a call that no rule matches goes through.
#ifndef TESTS_SUPPORT_SECCOMP_FILTER_H
#define TESTS_SUPPORT_SECCOMP_FILTER_H

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace seccomp_filter {

// The ABI whose calls the rules name, as the kernel reports it to the filter.
#if defined(__x86_64__)
inline constexpr std::uint32_t kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
inline constexpr std::uint32_t kArchitecture = AUDIT_ARCH_I386;
#elif defined(__aarch64__)
inline constexpr std::uint32_t kArchitecture = AUDIT_ARCH_AARCH64;
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
inline constexpr std::uint32_t kArchitecture = AUDIT_ARCH_PPC64LE;
#elif defined(__powerpc64__)
inline constexpr std::uint32_t kArchitecture = AUDIT_ARCH_PPC64;
#elif defined(__s390x__)
inline constexpr std::uint32_t kArchitecture = AUDIT_ARCH_S390X;
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr std::uint32_t kArchitecture = AUDIT_ARCH_RISCV64;
#else
inline constexpr std::uint32_t kArchitecture = 0;  // no filter can be installed
#endif

struct ArgumentIs {
  int index = -1;  // -1: no condition
  std::uint32_t value = 0;
};

struct Rule {
  int systemCall;
  std::uint32_t action;  // SECCOMP_RET_ERRNO | errno, SECCOMP_RET_USER_NOTIF, ...
  ArgumentIs first{};
  ArgumentIs second{};
};

// The action that makes the call fail with the error number, as a sandbox that refuses it does.
inline constexpr std::uint32_t Refuse(int error) {
  return SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA);
}

namespace detail {

// Where the low 32 bits of a 64-bit argument lie in it, in this machine's byte order: first
// on a little-endian machine, last on a big-endian one (IBM Z, big-endian POWER).
inline constexpr std::size_t kLowHalf =
    __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? sizeof(std::uint32_t) : 0;

inline constexpr std::uint32_t ArgumentOffset(int index) {
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) +
                                    sizeof(std::uint64_t) * static_cast<std::size_t>(index) +
                                    kLowHalf);
}

}  // namespace detail

// Installs the rules on the calling thread (after PR_SET_NO_NEW_PRIVS, which an unprivileged
// process needs). Returns the listener's descriptor if flags has
// SECCOMP_FILTER_FLAG_NEW_LISTENER, 0 otherwise, or -1 with errno set if the system has no such
// filter or refuses it.
inline int Install(const Rule* rules, std::size_t count, unsigned flags = 0) {
  constexpr std::size_t kMostRules = 4;
  if (kArchitecture == 0 || count > kMostRules) {
    errno = ENOSYS;
    return -1;
  }
  sock_filter program[3 + 7 * kMostRules + 1];
  std::size_t size = 0;
  auto add = [&](sock_filter instruction) { program[size++] = instruction; };
  // A call of another architecture's ABI goes through.
  add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 1, 0));
  add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  for (std::size_t i = 0; i < count; ++i) {
    const Rule& rule = rules[i];
    const ArgumentIs conditions[] = {rule.first, rule.second};
    // Each comparison that fails skips what is left of the rule: the loads and comparisons
    // after it, and the return.
    int left = 2 * ((rule.first.index >= 0) + (rule.second.index >= 0)) + 1;
    add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(rule.systemCall), 0,
                 static_cast<std::uint8_t>(left)));
    for (const ArgumentIs& argument : conditions) {
      if (argument.index < 0) continue;
      left -= 2;
      add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, detail::ArgumentOffset(argument.index)));
      add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, argument.value, 0, static_cast<std::uint8_t>(left)));
    }
    add(BPF_STMT(BPF_RET | BPF_K, rule.action));
  }
  add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  sock_fprog filter{static_cast<unsigned short>(size), program};
  return static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &filter));
}

// A sandbox's refusal of MADV_WIPEONFORK (some refuse every madvise call with EPERM): a child of
// fork then gets a copy of memory that was to read zero in it.
inline constexpr Rule kRefuseWipeOnFork{SYS_madvise, Refuse(EPERM), {2, MADV_WIPEONFORK}};

// What MADV_WIPEONFORK on a page of the caller's own gives on this thread now: 0, or the error
// number.
inline int TryWipeOnFork() {
  const long size = sysconf(_SC_PAGESIZE);
  void* const page = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return errno;
  const int error = madvise(page, static_cast<std::size_t>(size), MADV_WIPEONFORK) == 0 ? 0 : errno;
  munmap(page, static_cast<std::size_t>(size));
  return error;
}

// A system call that a thread made and that a SECCOMP_RET_USER_NOTIF rule stopped: the thread
// waits in the kernel until the call is let through.
struct StoppedCall {
  std::uint64_t id;
  pid_t thread;
  int systemCall;
  std::uint64_t arguments[6];
};

// An ioctl request as the C library's ioctl takes it: glibc's as an unsigned long, musl's as an
// int, the same 32 bits either way.
#ifdef __GLIBC__
using IoctlRequest = unsigned long;
#else
using IoctlRequest = int;
#endif

// Waits for the next call that the listener's filter stops. Returns false if the listener
// fails.
inline bool NextStoppedCall(int listener, StoppedCall& call) {
  seccomp_notif notification;
  memset(&notification, 0, sizeof notification);
  while (ioctl(listener, static_cast<IoctlRequest>(SECCOMP_IOCTL_NOTIF_RECV), &notification) != 0) {
    // ENOENT: the thread that made the call went, with its process, before the call was taken.
    if (errno != EINTR && errno != ENOENT) return false;
    memset(&notification, 0, sizeof notification);
  }
  call.id = notification.id;
  call.thread = static_cast<pid_t>(notification.pid);
  call.systemCall = notification.data.nr;
  for (int i = 0; i < 6; ++i) call.arguments[i] = notification.data.args[i];
  return true;
}

// Lets the stopped call go on into the kernel, as if no filter had stopped it. Returns false if
// it cannot, as when the thread that made it has gone.
inline bool LetThrough(int listener, const StoppedCall& call) {
  seccomp_notif_resp response;
  memset(&response, 0, sizeof response);
  response.id = call.id;
  response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  return ioctl(listener, static_cast<IoctlRequest>(SECCOMP_IOCTL_NOTIF_SEND), &response) == 0;
}

}  // namespace seccomp_filter

#endif
