// SPDX-License-Identifier: MIT
// Init and the component's start-up routine, over the life cycle (core/life_cycle.h) in the
// product's environment: std::atomic, the OS seam and the run time. The state is
// constant-initialised and has no destructor: a host's start-up routine may call Init before
// any other, and threads may still use it during exit.
#include "export/export.h"

#include <cstddef>
#include <cstdint>

#include "core/environment.h"
#include "core/life_cycle.h"
#include "platform/platform.h"
#include "runtime.h"
#include "uuid.h"

namespace export_component {
namespace {

struct Product : core::StandardMemory {
  using Lock = platform::Lock;
  using Event = platform::Event;
  using ForkGuard = platform::ForkGuard;
  using Runtime = runtime::PerProcess;
  // The state has its pages to itself, of the largest page size the architecture has, so
  // that the kernel can wipe them without wiping anything beside them.
  static constexpr std::size_t kStateAlignment = platform::kMaxPageSize;

  static core::ProcessState<Product>& Here();
  static core::History<Product>& Past();

  static void OpenRuntime(Runtime& process) { runtime::Open(process); }
  // The component's initialisers, in the order their dependencies need: the run time's
  // facilities that init uses, the allocator and the wall clock, need no set-up of their own.
  static void RunInitialisers() { init(); }
  static void Print(Runtime& process, const char* bytes, std::size_t size) {
    runtime::Print(process, bytes, size);
  }
  [[noreturn]] static void Fatal(const char* line) { platform::AbortProcess(line); }

  static void Create(Lock& lock) { platform::Create(lock); }
  static bool Create(Event& event) { return platform::Create(event); }
  static void Acquire(Lock& lock) { platform::Acquire(lock); }
  static void Release(Lock& lock) { platform::Release(lock); }
  static bool Set(Event& event) { return platform::Set(event); }
  static void Wait(Event& event) { platform::Wait(event); }
  static void HoldOffForks(ForkGuard& guard) { platform::HoldOffForks(guard); }
  static void AllowForks(ForkGuard& guard) { platform::AllowForks(guard); }
  static bool CallerHoldsForksOff(ForkGuard& guard) { return platform::CallerHoldsForksOff(guard); }
  static int StartThread(void (*entry)()) { return platform::StartThread(entry); }
  static void Pause(unsigned round) { platform::Pause(round); }
  static std::uint64_t ProcessId() { return platform::ProcessId(); }
  static void ForgetInChildren(void* memory, std::size_t size) {
    platform::ForgetInChildren(memory, size);
  }
  static void KeepLoaded() { platform::KeepLoaded(); }
  static bool NewThreadsNeedTheLoaderLock() { return platform::NewThreadsNeedTheLoaderLock(); }
  static bool ProcessIsExiting() { return platform::ProcessIsExiting(); }
  static void OnFork(void (*prepare)(), void (*parent)(), void (*child)()) {
    platform::OnFork(prepare, parent, child);
  }
  static bool ForkHandlersMayRegister() { return platform::ForkHandlersMayRegister(); }
};

constinit core::ProcessState<Product> here{};
static_assert(sizeof here == platform::kMaxPageSize, "the state has its pages alone");
constinit core::History<Product> history{};

core::ProcessState<Product>& Product::Here() { return here; }
core::History<Product>& Product::Past() { return history; }

using Component = core::LifeCycle<Product>;

// The component's start-up routine, run among the process's start-up routines before main.
// It lives in the same file as Init so that linking Init from the library always brings it.
struct StartUpRoutine {
  StartUpRoutine() { Component::StartUpRoutine(); }
};
const StartUpRoutine startUpRoutine;

}  // namespace
}  // namespace export_component

extern "C" void Init(void) { export_component::Component::Init(); }
