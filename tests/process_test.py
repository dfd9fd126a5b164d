"""Process-level tests: the real hello, and the fault host, run as child processes.

Usage: process_test.py [--hello PATH] [--fault-host PATH] --early-init-host PATH
                       [--fork-host PATH] [--windows] [--emulator CMD...]
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import unittest

ARGS = None
# qemu-user's own line when the program it runs is ended by a signal that dumps core, whether a
# core is written or not.
QEMU_CORE_LINE = re.compile(rb"qemu: uncaught target signal \d+ \([^)\n]*\) - core dumped\n\Z")


def command(program, *extra):
    return [*ARGS.emulator, program, *extra]


def run(program, *extra, env=None, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        preexec_fn=None):
    return subprocess.run(command(program, *extra), env=env, stdout=stdout, stderr=stderr,
                          stdin=subprocess.DEVNULL, preexec_fn=preexec_fn, timeout=60)


def text(line):
    """A line as it leaves a text-mode stream of the platform."""
    return line.replace(b"\n", b"\r\n") if ARGS.windows else line


def greeting():
    return text(b"Hello, world!\n") * 2


def broken_pipe():
    """The write end of a pipe whose reader has already gone."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    return write_end


def cannot_write(reason):
    """hello's line for a failed write to standard output."""
    return b"hello: cannot write to standard output: " + reason + b"\n"


class HelloTest(unittest.TestCase):
    def setUp(self):
        if not ARGS.hello:
            self.skipTest("no hello in this build")

    def assert_normal_run(self, result):
        self.assertEqual(result.stdout, greeting())
        self.assertEqual(result.stderr, b"something")
        self.assertEqual(result.returncode, 0)

    def test_writes_its_greetings_and_the_components_text(self):
        self.assert_normal_run(run(ARGS.hello))

    def test_arguments_and_environment_change_nothing(self):
        cases = [
            (["--help"], None),
            (["-v", "", "a b", "Hello, world!"], None),
            ([], {**os.environ, "LANG": "C", "HELLO": "x", "POSIXLY_CORRECT": "1"}),
            ([], {k: v for k, v in os.environ.items() if not k.startswith("LC_")}),
        ]
        for extra, env in cases:
            with self.subTest(args=extra, env=env is not None):
                self.assert_normal_run(run(ARGS.hello, *extra, env=env))

    def test_something_comes_between_the_lines_on_a_shared_stream(self):
        result = run(ARGS.hello, stderr=subprocess.STDOUT)
        line = greeting()[: len(greeting()) // 2]
        self.assertEqual(result.stdout, line + b"something" + line)
        self.assertEqual(result.returncode, 0)

    def test_a_failed_greeting_fails_the_run_and_a_failed_init_write_changes_nothing(self):
        """Each case: what standard output and standard error are, and the exit status and
        standard error that follow (None where standard error is itself bad). A reader that
        has gone gets no message; any other failure, one line after everything else."""
        cases = [
            ("closed", "pipe", 1, b"something" + cannot_write(b"Bad file descriptor")),
            ("full", "pipe", 1, b"something" + cannot_write(b"No space left on device")),
            ("broken pipe", "pipe", 1, b"something"),
            ("full", "closed", 1, None),
            ("pipe", "closed", 0, None),
            ("pipe", "broken pipe", 0, None),
        ]
        for stdout, stderr, status, error_bytes in cases:
            with self.subTest(stdout=stdout, stderr=stderr):
                if "full" in (stdout, stderr) and not os.path.exists("/dev/full"):
                    self.skipTest("no /dev/full here")
                streams = {"stdout": Stream(stdout, 1), "stderr": Stream(stderr, 2)}
                try:
                    result = run(ARGS.hello, stdout=streams["stdout"].given,
                                 stderr=streams["stderr"].given,
                                 preexec_fn=lambda: [s.close_in_child() for s in streams.values()])
                finally:
                    for stream in streams.values():
                        stream.close()
                self.assertEqual(result.returncode, status)
                if stdout == "pipe":
                    self.assertEqual(result.stdout, greeting())
                if stderr == "pipe":
                    self.assertEqual(result.stderr, text(error_bytes))


class Stream:
    """A standard stream of a child: "pipe" (read by the test), "closed", "full" (/dev/full)
    or "broken pipe" (a pipe whose reader has gone)."""

    def __init__(self, kind, fd):
        self.kind, self.fd, self.opened = kind, fd, None
        if kind == "full":
            self.opened = os.open("/dev/full", os.O_WRONLY)
        elif kind == "broken pipe":
            self.opened = broken_pipe()
        self.given = {"pipe": subprocess.PIPE, "closed": subprocess.DEVNULL}.get(kind, self.opened)

    def close_in_child(self):
        if self.kind == "closed":
            os.close(self.fd)

    def close(self):
        if self.opened is not None:
            os.close(self.opened)


class EarlyAndForkingHostsTest(unittest.TestCase):
    """Hosts as real programs are; each run has a time-out, and each forked child ends itself
    if it hangs."""

    def test_init_from_the_hosts_own_start_up_routine_on_the_main_thread(self):
        result = run(ARGS.early_init_host)
        self.assertEqual(result.stderr, b"somethingsomething")
        self.assertEqual(result.returncode, 0)

    def test_every_forked_child_returns_from_init(self):
        if not ARGS.fork_host:
            self.skipTest("Windows has no fork")
        cases = [
            ("fork at once in main", ["first"], {}, b"something" * 2),
            ("fork in the host's start-up routine", ["in-start-up"],
             {"FORK_HOST_IN_START_UP": "1"}, b"something" * 2),
            # Tens of thousands of writes from the calling thread: their bytes are not kept.
            ("fork while another thread calls Init", ["while-calling"], {}, None),
        ]
        for name, extra, env, stderr in cases:
            with self.subTest(name):
                if extra == ["first"] and ARGS.address_sanitizer:
                    # Its allocator (GCC 12) is not locked around fork: a child that starts a
                    # thread while a thread of the parent was starting inside it hangs there.
                    self.skipTest("AddressSanitizer's allocator does not survive fork")
                result = run(ARGS.fork_host, *extra, env={**os.environ, **env},
                             stderr=subprocess.PIPE if stderr else subprocess.DEVNULL)
                self.assertEqual(result.returncode, 0)
                if stderr:
                    self.assertEqual(result.stderr, stderr)


class FatalStartUpTest(unittest.TestCase):
    def setUp(self):
        if not ARGS.fault_host:
            self.skipTest("no fault host in this build")

    def test_each_failure_writes_its_line_and_aborts(self):
        early = {"FAULT_HOST_EARLY": "1"}  # Init, from a start-up routine, starts the component
        cases = [
            ("create-event", {}, b"runtime: failed to create runtime initialization wait event.\n"),
            # Each of the two readiness events alone: the run-time event, then the gate's.
            ("create-event:1", {}, b"runtime: failed to create runtime initialization wait event.\n"),
            ("create-event:2", {}, b"runtime: failed to create runtime initialization wait event.\n"),
            ("start-thread:11", {}, b"runtime: failed to create new OS thread (11)\n"),
            ("start-thread:-5", {}, b"runtime: failed to create new OS thread (-5)\n"),
            ("start-thread:11", early, b"runtime: failed to create new OS thread (11)\n"),
            ("set-event", {}, b"runtime: failed to signal runtime initialization complete.\n"),
        ]
        aborted = 3 if ARGS.windows else -signal.SIGABRT
        for failure, extra, line in cases:
            with self.subTest(failure, **extra):
                env = {**os.environ, "FAKE_PLATFORM_FAIL": failure, **extra}
                result = run(ARGS.fault_host, env=env)
                stderr = result.stderr
                if ARGS.emulator:
                    stderr = QEMU_CORE_LINE.sub(b"", stderr)
                self.assertEqual(stderr, text(line))
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.returncode, aborted)

    def test_without_a_failure_the_fault_host_runs_normally(self):
        result = run(ARGS.fault_host)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stderr, b"")  # the fake keeps what Init writes


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--hello")
    parser.add_argument("--fault-host")
    parser.add_argument("--early-init-host", required=True)
    parser.add_argument("--fork-host")
    parser.add_argument("--address-sanitizer", action="store_true")
    parser.add_argument("--windows", action="store_true")
    parser.add_argument("--emulator", nargs="*", default=[])
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
