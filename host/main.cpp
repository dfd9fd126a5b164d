// hello: greets, hands over to the Export component once, and greets again.
#include <csignal>
#include <iostream>

#include "export/export.h"

int main() {
#ifdef SIGPIPE
  // A write to a pipe whose reader has gone fails here, as it does on Windows, instead of
  // ending the process; the stream records the failure and the run goes on.
  std::signal(SIGPIPE, SIG_IGN);
#endif
#ifdef SIGXFSZ
  // Likewise a write to a file at the process's file size limit (RLIMIT_FSIZE): it fails
  // with what fitted written, instead of ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
#endif
  std::cout << "Hello, world!" << std::endl;
  Init();
  std::cout << "Hello, world!" << std::endl;
  return 0;
}
