"""Process-level tests with real hosts, each a program linked against the real component, and
the real hello: what hosts do to threads, signals and streams (Linux).

Usage: host_test.py [--hello PATH] --cancel-host PATH --sigwait-host PATH
                    --size-limit-host PATH --timer-storm-host PATH --atfork-host PATH
                    [--runs-in-parallel N] [unittest arguments: the classes to run]

Every child runs with a time-out; a host whose forked child may hang ends it with an alarm.
"""

import argparse
import concurrent.futures
import errno
import os
import resource
import select
import subprocess
import sys
import tempfile
import time
import tty
import unittest

ARGS = None
TIME_OUT = 30
GREETING = b"Hello, world!\n" * 2


def run(command, **kwargs):
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    return subprocess.run(command, timeout=TIME_OUT, **kwargs)


def run_many(command, runs, check):
    """Runs command runs times, ARGS.runs_in_parallel at once, each with a time-out, and
    stops at the first run for which check(result) gives a complaint. Returns the complaints
    of the runs that were made, with their numbers."""

    def one(number):
        try:
            result = run(command)
        except subprocess.TimeoutExpired:
            return number, "timed out"
        return number, check(result)

    complaints = []
    with concurrent.futures.ThreadPoolExecutor(ARGS.runs_in_parallel) as pool:
        futures = [pool.submit(one, number) for number in range(runs)]
        for future in concurrent.futures.as_completed(futures):
            number, complaint = future.result()
            if complaint:
                complaints.append((number, complaint))
                pool.shutdown(wait=True, cancel_futures=True)
                break
    return complaints


class CancelledThreadTest(unittest.TestCase):
    """A thread cancelled in Init leaves nothing held: later calls from other threads work."""

    def test_a_worker_cancelled_while_calling_init_leaves_main_free_to_call_it(self):
        for attempt in range(40):  # stops at the first that fails
            result = run([ARGS.cancel_host, "looping"])
            self.assertEqual(result.returncode, 0, f"attempt {attempt}")
            calls = len(result.stderr) // len(b"something")
            self.assertGreaterEqual(calls, 2, f"attempt {attempt}")
            self.assertEqual(result.stderr, b"something" * calls, f"attempt {attempt}: cut")

    def test_a_worker_cancelled_stuck_on_a_full_pipe_leaves_the_next_write_whole(self):
        read_end, write_end = os.pipe()
        try:
            filled = fill(write_end)
            host = subprocess.Popen([ARGS.cancel_host, "stuck"], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=write_end)
            os.close(write_end)
            write_end = None
            try:
                # The worker is stuck in its write; once it has been cancelled the pipe is
                # drained, and main's Init goes on.
                self.assertEqual(readline_within(host.stdout, TIME_OUT), b"cancelled\n")
                self.assertEqual(read_now(read_end), b"f" * filled)
                host.stdin.write(b"go on\n")
                host.stdin.close()
                self.assertEqual(host.wait(timeout=TIME_OUT), 0)
            finally:
                if host.poll() is None:
                    host.kill()
                    host.wait()
                host.stdout.close()
            self.assertEqual(read_to_end(read_end), b"something")
        finally:
            os.close(read_end)
            if write_end is not None:
                os.close(write_end)


def fill(fd):
    """Fills the pipe whose write end fd is; returns how many bytes that took."""
    os.set_blocking(fd, False)
    filled = 0
    try:
        while True:
            filled += os.write(fd, b"f" * 4096)
    except BlockingIOError:
        pass
    os.set_blocking(fd, True)
    return filled


def readline_within(stream, seconds):
    ready, _, _ = select.select([stream], [], [], seconds)
    return stream.readline() if ready else b""


def read_now(fd):
    """What the pipe holds now, without waiting for more."""
    os.set_blocking(fd, False)
    data = b""
    try:
        while True:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            data += chunk
    except BlockingIOError:
        pass
    os.set_blocking(fd, True)
    return data


def read_to_end(fd):
    data = b""
    while chunk := os.read(fd, 65536):
        data += chunk
    return data


class SignalTakenByTheHostsOwnThreadTest(unittest.TestCase):
    def test_a_signal_the_host_blocks_and_waits_for_never_reaches_the_components_thread(self):
        def check(result):
            if result.returncode != 0:
                return f"exit status {result.returncode}"
            if result.stderr != b"something":
                return f"standard error {result.stderr!r}"
            return None

        complaints = run_many([ARGS.sigwait_host], 2000, check)
        self.assertEqual(complaints, [])


SIZE_LIMIT = 4096


def limit_file_size():
    resource.setrlimit(resource.RLIMIT_FSIZE, (SIZE_LIMIT, resource.RLIM_INFINITY))


def file_under_the_limit(room):
    """A file, opened for appending, that holds room bytes less than the size limit."""
    file = tempfile.TemporaryFile()
    file.write(b"x" * (SIZE_LIMIT - room))
    file.flush()
    return file


def written_past(file, room):
    file.seek(SIZE_LIMIT - room)
    return file.read()


class FileSizeLimitTest(unittest.TestCase):
    """Streams that are regular files at, or a few bytes under, the process's file size limit.
    Writing past it fails with EFBIG and raises SIGXFSZ, whose default action ends the
    process."""

    def test_hello_writes_what_fits_and_fails_if_its_own_output_did_not(self):
        """With 18 bytes of room the first greeting fits and the second does not; with 28
        both fit exactly."""
        if not ARGS.hello:
            self.skipTest("no hello in this build")
        failed_greeting = b"hello: cannot write to standard output: File too large\n"
        for streams in (["stdout"], ["stderr"], ["stdout", "stderr"]):
            for room in (0, 4, 18, len(GREETING)):
                with self.subTest(streams=streams, room=room):
                    files = {name: file_under_the_limit(room) for name in streams}
                    try:
                        result = run([ARGS.hello], preexec_fn=limit_file_size, **files)
                        stdout_failed = "stdout" in files and room < len(GREETING)
                        self.assertEqual(result.returncode, 1 if stdout_failed else 0)
                        expected = {"stdout": GREETING,
                                    "stderr": b"something" + failed_greeting * stdout_failed}
                        for name, whole in expected.items():
                            if name in files:
                                self.assertEqual(written_past(files[name], room), whole[:room])
                            else:
                                self.assertEqual(getattr(result, name), whole)
                    finally:
                        for file in files.values():
                            file.close()

    def test_a_hosts_init_returns_with_no_sigxfsz_delivered_or_left_pending_and_its_mask_back(self):
        complaints = {3: "SIGXFSZ was delivered", 4: "SIGXFSZ was left pending",
                      5: "the thread's signal mask changed"}
        for mode in ("default", "handler", "blocked"):
            for room in (0, 4):
                with self.subTest(sigxfsz=mode, room=room):
                    with file_under_the_limit(room) as stderr:
                        result = run([ARGS.size_limit_host, mode], preexec_fn=limit_file_size,
                                     stderr=stderr)
                        self.assertEqual(result.returncode, 0, complaints.get(result.returncode))
                        self.assertEqual(written_past(stderr, room), b"something"[:room])


class SlowTerminalTest(unittest.TestCase):
    # Enough bytes to fill the terminal's buffers many times over, so that the writes block.
    CALLS = 10000

    def test_every_byte_arrives_whole_under_a_storm_of_timer_signals(self):
        """Standard error is a terminal that the test reads slowly, so the writes block often,
        and a timer signal every 20 microseconds cuts them short, with EINTR or, once some of
        their bytes are out, as a short write."""
        master, slave = os.openpty()
        tty.setraw(slave)
        try:
            host = subprocess.Popen([ARGS.timer_storm_host, str(self.CALLS)],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=slave)
        finally:
            os.close(slave)
        try:
            received = read_slowly(master, time.monotonic() + TIME_OUT)
            self.assertEqual(host.wait(timeout=TIME_OUT), 0)
            signals = int(host.stdout.read())
        finally:
            if host.poll() is None:
                host.kill()
                host.wait()
            host.stdout.close()
            os.close(master)
        self.assertGreater(signals, 0, "no timer signal came")
        self.assertEqual(len(received), len(b"something") * self.CALLS)
        self.assertEqual(received, b"something" * self.CALLS, "writes interleaved or were cut")


def read_slowly(master, deadline):
    """Reads the terminal a little at a time until every writer has closed it."""
    received = b""
    while time.monotonic() < deadline:
        try:
            # A few bytes at a time, fewer than a write: room comes back in small pieces,
            # so that a blocked write may have put some of its bytes out when a signal cuts
            # it short.
            chunk = os.read(master, 7)
        except OSError as error:
            if error.errno == errno.EIO:  # no writer is left
                return received
            raise
        if not chunk:
            return received
        received += chunk
        time.sleep(0.00005)
    raise AssertionError("the host did not close the terminal in time")


class ForkFromTheHostsStartUpTest(unittest.TestCase):
    def test_a_child_forked_while_the_component_starts_returns_from_init(self):
        """The host's own start-up routine, ahead of the component's, registers a slow fork
        prepare handler and starts a thread that forks at once. Stops at the first run whose
        child hung (ended by its alarm) or failed."""
        if ARGS.address_sanitizer:
            # Its allocator (GCC 12) is not locked around fork: the child's initialisation
            # thread, started while a thread of the parent was allocating, hangs inside it.
            self.skipTest("AddressSanitizer's allocator does not survive fork")
        outcomes = {1: "the child failed", 2: "no child", 3: "the child hung"}

        def check(result):
            if result.returncode == 0:
                return None
            # A sanitizer's report ends in a line of "=" after its summary.
            lines = [line for line in result.stderr.splitlines() if line.strip(b"= ")]
            said = next((line for line in reversed(lines) if b"SUMMARY" in line),
                        lines[-1] if lines else b"")
            return outcomes.get(result.returncode, f"exit status {result.returncode}: {said!r}")

        complaints = run_many([ARGS.atfork_host], 400, check)
        self.assertEqual(complaints, [])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--hello")
    parser.add_argument("--cancel-host", required=True)
    parser.add_argument("--sigwait-host", required=True)
    parser.add_argument("--size-limit-host", required=True)
    parser.add_argument("--timer-storm-host", required=True)
    parser.add_argument("--atfork-host", required=True)
    parser.add_argument("--runs-in-parallel", type=int, default=8)
    parser.add_argument("--address-sanitizer", action="store_true")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
