# SPDX-License-Identifier: MIT
"""A Python host that loads copies of the component with ctypes, as a script loads a native
extension, and forks.

Usage: ctypes_host.py {ready|fresh} CHILDREN LIBRARY...

Loads every library and then:
  ready   calls Init from each, then forks CHILDREN children, each calling Init from each
  fresh   forks CHILDREN children at once, before any Init in this process, each calling Init
          from each; then calls Init from each itself
Every child ends itself with an alarm if it hangs, and is killed if it is not done in time.
Exits 0 only if every child returned from every Init and exited 0.
"""

import ctypes
import os
import signal
import sys
import time
import warnings

CHILD_SECONDS = 10

# The component's thread runs in this process, so Python 3.12 and later warn at every fork
# that a child of a process with threads may deadlock. The children here are what is tested,
# and the warning on standard error is the interpreter's, not the component's.
warnings.filterwarnings("ignore", r"This process \(pid=\d+\) is multi-threaded",
                        DeprecationWarning)


def call_init(libraries):
    for library in libraries:
        library.Init()


def fork_children(count, libraries):
    children = []
    for _ in range(count):
        pid = os.fork()
        if pid == 0:
            signal.alarm(CHILD_SECONDS)
            call_init(libraries)
            os._exit(0)
        children.append(pid)
    return children


def all_exited_cleanly(children):
    deadline = time.monotonic() + CHILD_SECONDS + 5
    clean = True
    for pid in children:
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                clean = clean and os.waitstatus_to_exitcode(status) == 0
                break
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                clean = False
                break
            time.sleep(0.01)
    return clean


def main():
    mode, count, paths = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    libraries = [ctypes.CDLL(path) for path in paths]
    for library in libraries:
        library.Init.restype = None
        library.Init.argtypes = []
    if mode == "ready":
        call_init(libraries)
        children = fork_children(count, libraries)
    else:
        children = fork_children(count, libraries)
        call_init(libraries)
    return 0 if all_exited_cleanly(children) else 1


if __name__ == "__main__":
    sys.exit(main())
