// SPDX-License-Identifier: MIT
// The wipe as the running kernel does it, in a program linked with the component the way
// hello is when fully static:
//   wipe_probe STATE-ADDRESS STATE-SIZE ANCHOR-ADDRESS
// The three numbers are from this program's own symbol table: the link-time address and size
// of the component's state, and the link-time address of wipe_probe_anchor, by which the probe
// finds where the state was loaded. Once Init has returned, the kernel's record of the
// process's memory (/proc/self/smaps) must mark exactly the state's pages wipe-on-fork
// (VmFlags "wf") and nothing else, the state must hold something, and a child of a fork that
// runs no handlers (_Fork) must read those pages all zero and finish an Init of its own.
// Prints what it found, one line each, and exits 0 only if all of that holds.
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "export/export.h"
#include "fork_without_handlers.h"

// The probe's own object at a known link-time address.
extern "C" {
__attribute__((used)) volatile unsigned char wipe_probe_anchor = 1;
}

namespace {

struct Range {
  std::uintptr_t start;
  std::uintptr_t end;
};

// The mappings whose VmFlags include wf, in the order the kernel lists them.
std::vector<Range> MarkedForTheWipe() {
  std::vector<Range> marked;
  std::FILE* const smaps = std::fopen("/proc/self/smaps", "r");
  if (smaps == nullptr) {
    std::perror("wipe_probe: /proc/self/smaps");
    std::exit(2);
  }
  char line[4096];
  Range current{};
  while (std::fgets(line, sizeof line, smaps) != nullptr) {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    // A mapping's own line starts START-END; the lines of its fields start with a name.
    if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " ", &start, &end) == 2) {
      current = {start, end};
    } else if (std::strncmp(line, "VmFlags:", 8) == 0) {
      for (const char* flag = std::strtok(line + 8, " \n"); flag != nullptr;
           flag = std::strtok(nullptr, " \n")) {
        if (std::strcmp(flag, "wf") == 0) marked.push_back(current);
      }
    }
  }
  std::fclose(smaps);
  return marked;
}

bool AllZero(const Range& range) {
  for (std::uintptr_t at = range.start; at < range.end; ++at) {
    if (*reinterpret_cast<const volatile unsigned char*>(at) != 0) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: wipe_probe STATE-ADDRESS STATE-SIZE ANCHOR-ADDRESS\n");
    return 2;
  }
  const auto number = [](const char* text) {
    return static_cast<std::uintptr_t>(std::strtoull(text, nullptr, 0));
  };
  const std::uintptr_t bias =
      reinterpret_cast<std::uintptr_t>(&wipe_probe_anchor) - number(argv[3]);
  const Range state{number(argv[1]) + bias, number(argv[1]) + bias + number(argv[2])};
  Init();
  std::fprintf(stderr, "\n");
  const long pageSize = sysconf(_SC_PAGESIZE);
  std::printf("page size %ld\n", pageSize);
  std::printf("state %#" PRIxPTR "-%#" PRIxPTR "\n", state.start, state.end);
  const std::vector<Range> marked = MarkedForTheWipe();
  bool good = true;
  for (const Range& range : marked) {
    std::printf("marked wf %#" PRIxPTR "-%#" PRIxPTR "\n", range.start, range.end);
  }
  if (marked.size() != 1 || marked[0].start != state.start || marked[0].end != state.end) {
    std::printf("FAILED: the kernel marks other than exactly the state's pages\n");
    good = false;
  }
  if (AllZero(state)) {
    std::printf("FAILED: the state is all zero before the fork\n");
    good = false;
  }
  std::fflush(stdout);
  const pid_t child = ForkWithoutHandlers();
  if (child == 0) {
    alarm(30);
    if (!AllZero(state)) {
      std::printf("FAILED: the child of _Fork finds the state not zeroed\n");
      std::fflush(stdout);
      _exit(1);
    }
    Init();
    std::fprintf(stderr, "\n");
    std::printf("the child of _Fork found the state zeroed and finished its Init\n");
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::printf("FAILED: the child of _Fork ended with status %#x\n", status);
    good = false;
  }
  return good ? 0 : 1;
}
