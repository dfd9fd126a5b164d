// SPDX-License-Identifier: MIT
// The component's OS services on Windows: the CRT's _beginthread, critical sections, kernel
// events, and the standard error handle.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0602  // Windows 8, for GetSystemTimePreciseAsFileTime
#endif
#define WIN32_LEAN_AND_MEAN
#include <errno.h>
#include <process.h>
#include <signal.h>
#include <stdlib.h>
#include <windows.h>
#include <winternl.h>

#include <atomic>
#include <cstring>

#include "platform.h"
#include "storage.h"

namespace export_component::platform {

namespace {

// A call of ntdll's own, which the SDK's headers do not declare and whose import library a host
// of the static library would have to link: looked up in the ntdll that every process has
// loaded, once. Under Wine the look-up takes the loader lock, so only a thread that holds it
// already makes it. Threads that race to look it up find the same address.
using DllShutdownInProgress = BOOLEAN(NTAPI*)();
std::atomic<DllShutdownInProgress> dllShutdownInProgress{nullptr};

DllShutdownInProgress FindDllShutdownInProgress() {
  DllShutdownInProgress call = dllShutdownInProgress.load(std::memory_order_relaxed);
  if (call == nullptr) {
    // A cast between function pointer types, as GetProcAddress's result always needs.
    call = reinterpret_cast<DllShutdownInProgress>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlDllShutdownInProgress")));
    dllShutdownInProgress.store(call, std::memory_order_relaxed);
  }
  return call;
}

// Whether the calling thread holds the loader lock: the critical section that the process
// environment block names, whose owner field holds its owner's thread id, which only the owner
// writes there. Read as it is, with no call that could wait for the lock. The offset is that of
// the 64-bit block, the same on every Windows since XP and in Wine.
bool HoldsLoaderLock() {
  static_assert(sizeof(void*) == 8, "the offset below is the 64-bit block's");
  constexpr std::size_t kLoaderLockOffset = 0x110;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
// GCC 12 takes mingw's gs-relative read for an array.
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif
  const auto* const block =
      reinterpret_cast<const unsigned char*>(NtCurrentTeb()->ProcessEnvironmentBlock);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  const auto* const loaderLock =
      *reinterpret_cast<RTL_CRITICAL_SECTION* const*>(block + kLoaderLockOffset);
  const volatile HANDLE& owner = loaderLock->OwningThread;
  return owner == ULongToHandle(GetCurrentThreadId());
}

}  // namespace

void Create(Lock& lock) {
  InitializeCriticalSection(&Emplace<CRITICAL_SECTION>(lock));  // cannot fail since Vista
}

void Acquire(Lock& lock) { EnterCriticalSection(&Held<CRITICAL_SECTION>(lock)); }
void Release(Lock& lock) { LeaveCriticalSection(&Held<CRITICAL_SECTION>(lock)); }

void HoldOffForks(ForkGuard&) {}
void AllowForks(ForkGuard&) {}
bool CallerHoldsForksOff(ForkGuard&) { return false; }

// An Event holds the kernel event's handle.
bool Create(Event& event) {
  // Unnamed, default security, manual reset, initially unset.
  return (Emplace<HANDLE>(event) = CreateEventA(nullptr, TRUE, FALSE, nullptr)) != nullptr;
}

bool Set(Event& event) { return SetEvent(Held<HANDLE>(event)) != 0; }

void Wait(Event& event) { WaitForSingleObject(Held<HANDLE>(event), INFINITE); }

namespace {

void __cdecl RunThread(void* entry) { reinterpret_cast<void (*)()>(entry)(); }

}  // namespace

int StartThread(void (*entry)()) {
  // _beginthread rather than CreateThread, so that the thread is set up for the C run time.
  // Its handle closes itself when the thread ends.
  if (_beginthread(RunThread, 0, reinterpret_cast<void*>(entry)) == static_cast<uintptr_t>(-1)) {
    return errno;
  }
  return 0;
}

void Pause(unsigned round) {
  // Sleep(0) gives the rest of the time slice only to threads of the caller's priority or
  // higher; Sleep(1) lets any thread run.
  Sleep(round < kYieldingRounds ? 0 : 1);
}

void ForgetInChildren(void*, std::size_t) {}

void KeepLoaded() {
  // The executable stays until the process ends anyway, and pinning it would take the loader
  // lock, which another thread may hold while it waits for a lock of the caller's. A DLL is
  // pinned: FreeLibrary leaves it loaded until the process ends. Its first Start, which comes
  // here, runs in its own start-up code, which holds the loader lock already. The image that
  // holds this code is the one whose mapping it is in, which the kernel tells without the loader.
  MEMORY_BASIC_INFORMATION here;
  if (VirtualQuery(reinterpret_cast<const void*>(&KeepLoaded), &here, sizeof here) != 0 &&
      here.AllocationBase == GetModuleHandleW(nullptr)) {
    return;
  }
  HMODULE module;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(&KeepLoaded), &module);
}

bool NewThreadsNeedTheLoaderLock() {
  // Each new thread takes it to run the DLLs' DLL_THREAD_ATTACH before its own code.
  return true;
}

bool ProcessIsExiting() {
  // True once ExitProcess has ended the other threads and the DLLs' detach code runs, which it
  // runs holding the loader lock: a thread that does not hold it is not in exit.
  if (!HoldsLoaderLock()) return false;
  const auto shutdownInProgress = FindDllShutdownInProgress();
  return shutdownInProgress != nullptr && shutdownInProgress() != 0;
}

void OnFork(void (*)(), void (*)(), void (*)()) {}

bool ForkHandlersMayRegister() { return true; }

std::uint64_t ProcessId() { return GetCurrentProcessId(); }

void WriteToStandardError(const char* bytes, std::size_t size, Lock&) {
  // Looked up for each write, so that a handle the host has changed since is the one used.
  //
  // One call writes everything or fails. The handle is synchronous (no overlapped structure),
  // and WriteFile on it returns once the whole write has completed: a file takes every byte
  // or reports the error (a full disk); a pipe in its default blocking mode waits for the
  // reader to make room for the rest; a console writes it all. The one documented short write
  // is a byte-mode pipe that its owner has put in non-blocking mode (PIPE_NOWAIT, kept only
  // for LAN Manager), where a loop would only spin. There is no thread cancellation that could
  // stop a thread inside the write, so the caller's lock is the caller's to release.
  DWORD written;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), bytes, static_cast<DWORD>(size), &written, nullptr);
}

void AbortProcess(const char* line) {
  if (line != nullptr) {
    // Its line end as text mode writes one: "\r\n".
    const std::size_t size = std::strlen(line);
    const bool endsTheLine = size != 0 && line[size - 1] == '\n';
    const std::size_t body = endsTheLine ? size - 1 : size;
    DWORD written;
    const HANDLE standardError = GetStdHandle(STD_ERROR_HANDLE);
    WriteFile(standardError, line, static_cast<DWORD>(body), &written, nullptr);
    if (endsTheLine) WriteFile(standardError, "\r\n", 2, &written, nullptr);
  }
  // What abort() does, less the banner that msvcrt's abort() writes to standard error
  // ("This application has requested the Runtime to terminate it in an unusual way...") and
  // that cannot be switched off there: SIGABRT, then exit code 3 if a handler returns.
  raise(SIGABRT);
  _exit(3);
}

WallTime ReadWallClock() {
  constexpr std::int64_t kTicksPerSecond = 10000000;  // 100 ns each
  constexpr std::int64_t kTicksFrom1601To1970 = 116444736000000000;
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  const std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(now.dwHighDateTime) << 32) |
                                now.dwLowDateTime) -
      kTicksFrom1601To1970;
  std::int64_t seconds = ticks / kTicksPerSecond;
  std::int64_t remainder = ticks % kTicksPerSecond;
  if (remainder < 0) {  // round down before 1970
    --seconds;
    remainder += kTicksPerSecond;
  }
  return {seconds, static_cast<std::int32_t>(remainder * 100)};
}

}  // namespace export_component::platform
