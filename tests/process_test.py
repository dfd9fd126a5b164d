# SPDX-License-Identifier: MIT
"""Process-level tests: the real hello, and the fault host, run as child processes.

Usage: process_test.py [--hello PATH] [--fault-host PATH] --early-init-host PATH
                       [--fail-write-launcher PATH]
                       [--fork-host PATH] [--windows] [--emulator CMD...]
"""

import argparse
import errno
import os
import re
import signal
import subprocess
import sys
import tempfile
import unittest

try:
    import resource
except ImportError:  # Windows
    resource = None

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


def file_past_the_largest_size():
    """A new, unnamed file open for writing at the largest offset that its file system lets
    a file be positioned at, on the first file system here whose write there fails with
    EFBIG; None if none does. The offset is at most the largest at which a write of
    something's 9 bytes does not overflow the offset itself (which fails with EINVAL first):
    tmpfs takes a file up to there on Linux 6, ext4 stops at 16 TiB."""
    for folder in ["/dev/shm", tempfile.gettempdir(), os.getcwd()]:
        try:
            fd = os.open(folder, os.O_TMPFILE | os.O_WRONLY, 0o600)
        except (OSError, AttributeError):
            continue
        # The largest offset that lseek takes, by halving the range.
        low, high = 0, 2**63 - 1 - 9
        while low < high:
            middle = (low + high + 1) // 2
            try:
                os.lseek(fd, middle, os.SEEK_SET)
                low = middle
            except OSError:
                high = middle - 1
        os.lseek(fd, low, os.SEEK_SET)
        # Python ignores SIGXFSZ, so the probe shows what the file system does.
        try:
            os.pwrite(fd, b"something", low)
        except OSError as error:
            if error.errno == errno.EFBIG:
                return fd
        os.close(fd)
    return None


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

    def test_runs_under_a_sandboxs_limits_on_the_address_space_and_the_stack(self):
        """The initialisation thread has a small stack of its own: one as large as the stack
        limit would not fit a limit on the address space, nor a very large stack limit."""
        if resource is None or ARGS.emulator or ARGS.sanitizer:
            self.skipTest("no such limits, or an emulator or sanitizer that needs more")
        mib = 1 << 20
        cases = {
            "address space and stack 256 MiB":
                {resource.RLIMIT_AS: 256 * mib, resource.RLIMIT_STACK: 256 * mib},
            "stack 32 GiB": {resource.RLIMIT_STACK: 32 << 30},
        }
        for name, limits in cases.items():
            with self.subTest(name):
                if any(resource.getrlimit(what)[1] not in (resource.RLIM_INFINITY,) and
                       resource.getrlimit(what)[1] < value for what, value in limits.items()):
                    self.skipTest("the hard limit is lower")

                def limit(limits=limits):
                    for what, value in limits.items():
                        resource.setrlimit(what, (value, resource.getrlimit(what)[1]))

                self.assert_normal_run(run(ARGS.hello, preexec_fn=limit))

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

    def test_a_write_past_the_largest_file_fails_without_a_signal(self):
        """Standard error a file positioned past the largest file that its file system holds:
        the write fails with EFBIG, and no SIGXFSZ is raised, since no file size limit is set.
        Init returns with nothing written; a write that waited for a signal that never comes
        would hang, and the time-out would end it."""
        if ARGS.windows:
            self.skipTest("a POSIX file system's largest file")
        fd = file_past_the_largest_size()
        if fd is None:
            self.skipTest("no file system here fails a write past its largest file with EFBIG")
        try:
            # The child gets the default action for SIGXFSZ back (restore_signals) and no
            # file size limit.
            unlimited = (resource.RLIM_INFINITY, resource.RLIM_INFINITY)
            result = subprocess.run(command(ARGS.hello), stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=fd, timeout=30,
                                    preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE,
                                                                          unlimited))
            self.assertEqual((result.returncode, result.stdout), (0, greeting()))
            self.assertEqual(os.fstat(fd).st_size, 0)
        finally:
            os.close(fd)


    def test_the_line_names_the_first_failure_when_a_later_write_fails_otherwise(self):
        """Standard output is full, so the first greeting fails with ENOSPC; then the
        component's own write, of 9 bytes, fails with EIO (a filter fails writes of that size
        to standard error), before the second greeting finds the stream failed already. The
        line names the first failure, which is the one that lost hello's output."""
        if not ARGS.fail_write_launcher:
            self.skipTest("no fail_write_launcher in this build")
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full here")
        full = os.open("/dev/full", os.O_WRONLY)
        try:
            result = run(ARGS.fail_write_launcher, str(errno.EIO), str(len(b"something")),
                         ARGS.hello, stdout=full)
        finally:
            os.close(full)
        if result.returncode == 77:
            self.skipTest("this system has no seccomp filter")
        self.assertEqual(result.stderr, cannot_write(b"No space left on device"))
        self.assertEqual(result.returncode, 1)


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
        # A host that made standard error fully buffered before the component started.
        buffered = {"FAULT_HOST_BUFFERED_STDERR": "1"}
        cases = [
            ("create-event", {}, b"runtime: failed to create runtime initialization wait event.\n"),
            # Each of the two readiness events alone: the run-time event, then the gate's.
            ("create-event:1", {}, b"runtime: failed to create runtime initialization wait event.\n"),
            ("create-event:2", {}, b"runtime: failed to create runtime initialization wait event.\n"),
            ("start-thread:11", {}, b"runtime: failed to create new OS thread (11)\n"),
            ("start-thread:-5", {}, b"runtime: failed to create new OS thread (-5)\n"),
            ("start-thread:-2147483648", {},
             b"runtime: failed to create new OS thread (-2147483648)\n"),
            ("start-thread:11", early, b"runtime: failed to create new OS thread (11)\n"),
            ("set-event", {}, b"runtime: failed to signal runtime initialization complete.\n"),
            ("start-thread:11", buffered, b"runtime: failed to create new OS thread (11)\n"),
            ("create-event", {**buffered, **early},
             b"runtime: failed to create runtime initialization wait event.\n"),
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
    parser.add_argument("--fail-write-launcher")
    parser.add_argument("--address-sanitizer", action="store_true")
    parser.add_argument("--sanitizer", action="store_true")
    parser.add_argument("--windows", action="store_true")
    parser.add_argument("--emulator", nargs="*", default=[])
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
