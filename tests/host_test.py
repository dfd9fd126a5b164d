# SPDX-License-Identifier: MIT
"""Process-level tests with real hosts, each a program linked against the real component, and
the real hello: what hosts do to threads, signals and streams (Linux).

Usage: host_test.py [--hello PATH] --cancel-host PATH --sigwait-host PATH
                    --size-limit-host PATH --timer-storm-host PATH --atfork-host PATH
                    [--fork-handler-host PATH --fork-handler-loader PATH --plugin PATH
                     --shared-library PATH --signal-fork-host PATH --sandbox-host PATH
                     --print-fork-host PATH --posix-layer linux|generic]
                    [--earliest-caller-host PATH ...]
                    [--real-time-host PATH [--start-up-routine-registers]]
                    [--child-handler-host PATH ... --child-handler-loader PATH]
                    [--address-sanitizer] [--thread-sanitizer]
                    [--runs-in-parallel N] [--emulator PROGRAM]
                    [unittest arguments: the classes to run]

--emulator runs every host, and hello, through PROGRAM (a cross build's emulator, one word).

Every child runs with a time-out; a host whose forked child may hang ends it with an alarm.
"""

import argparse
import concurrent.futures
import errno
import functools
import os
import resource
import select
import signal
import subprocess
import sys
import tempfile
import time
import tty
import unittest

ARGS = None
TIME_OUT = 30
GREETING = b"Hello, world!\n" * 2


def host_command(command):
    """The command that runs a host: through the emulator, if there is one."""
    return [ARGS.emulator, *command] if ARGS.emulator else list(command)


def run(command, **kwargs):
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    return subprocess.run(host_command(command), timeout=TIME_OUT, **kwargs)


def run_in_group(command, **kwargs):
    """run, with the host in a process group of its own, all of which is killed at the
    time-out: a child that the host forked goes with it."""
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    with subprocess.Popen(host_command(command), start_new_session=True, **kwargs) as process:
        try:
            stdout, stderr = process.communicate(timeout=TIME_OUT)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.communicate()
            raise
        return subprocess.CompletedProcess(command, process.returncode, stdout, stderr)


def run_many(command, runs, check, runner=run, parallel=None):
    """Runs command runs times, ARGS.runs_in_parallel at once, each with a time-out, and
    stops at the first run for which check(result) gives a complaint. Returns the complaints
    of the runs that were made, with their numbers."""

    def one(number):
        try:
            result = runner(command)
        except subprocess.TimeoutExpired:
            return number, "timed out"
        return number, check(result)

    complaints = []
    with concurrent.futures.ThreadPoolExecutor(parallel or ARGS.runs_in_parallel) as pool:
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
            host = subprocess.Popen(host_command([ARGS.cancel_host, "stuck"]),
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=write_end)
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


    def test_a_worker_cancelled_while_held_in_the_readiness_wait_leaves_main_free(self):
        """The host holds the initialisation thread as it starts, cancels a worker asleep in
        Init's wait for readiness, then lets the thread go: the worker goes at its write,
        holding nothing, and main's Init returns and writes. A wait that the cancellation could
        end inside would leave the event's own lock held, and main would wait for ever."""
        for attempt in range(20):  # stops at the first that fails
            result = run([ARGS.cancel_host, "waiting"])
            if result.returncode == CANNOT:
                self.skipTest("this system cannot hold a thread in a system call (musl's new "
                              "threads make no set_robust_list; an emulator installs no filter)")
            self.assertEqual(result.returncode, 0, f"attempt {attempt}: {result.stderr[-500:]!r}")
            self.assertEqual(result.stderr, b"something", f"attempt {attempt}")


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

    def setUp(self):
        if ARGS.coverage:
            self.skipTest("in the coverage build each program writes its counts as it ends, "
                          "which the file size limit that the test sets cuts short")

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
            host = subprocess.Popen(host_command([ARGS.timer_storm_host, str(self.CALLS)]),
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=slave)
        finally:
            os.close(slave)
        try:
            received = read_slowly(master)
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


def read_slowly(master):
    """Reads the terminal a little at a time until every writer has closed it. However long
    that takes on a busy machine, it fails only if no byte comes for TIME_OUT: a hang."""
    received = b""
    deadline = time.monotonic() + TIME_OUT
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
        deadline = time.monotonic() + TIME_OUT
        time.sleep(0.00005)
    raise AssertionError(f"no byte came from the host for {TIME_OUT} s, and it had not closed the terminal")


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


class EarliestCallerTest(unittest.TestCase):
    """Init from the executable's earliest start-up code (.preinit_array), before the start-up
    code of the objects it was linked with, the component's shared library among them, whose
    start-up routine then finds the component started. From the routine itself, from a thread
    that it starts, and from that thread's thread-local and pthread-key destructors: the
    routine waits for the thread to end, so that its call comes first for certain, or lets it
    race the start-up code. Each call returns and writes, and so does main's."""

    RUNS = 200
    CALLERS = ("preinit", "thread", "thread-local-destructor", "key-destructor")

    def test_every_earliest_caller_returns_and_writes(self):
        if not ARGS.earliest_caller_host:
            self.skipTest("no earliest-caller host in this build")
        for host in ARGS.earliest_caller_host:
            for caller in self.CALLERS:
                for racing in ([], ["racing"]) if caller != "preinit" else ([],):
                    command = [host, caller, *racing]
                    with self.subTest(" ".join([os.path.basename(host), caller, *racing])):
                        complaints = run_many(command, self.RUNS, expect_exit(0, b"something" * 2))
                        self.assertEqual(complaints, [])


class RealTimeTest(unittest.TestCase):
    """A host whose threads are all SCHED_FIFO on one CPU: main, which starts the component,
    at the lowest priority, and two threads above it that a breakpoint lets go while main is
    in the middle of the component's once-only set-up, so that they wait for it there; they
    call Init and fork the moment it returns, while the initialisation thread, below them, may
    not have allowed forks yet. A wait that only gives up the time slice never lets main or
    the initialisation thread run again: the host stalls until its alarm. So does one that
    sleeps for its first few rounds and then only yields, once the set-up takes main some
    milliseconds of CPU. Where only the component's start-up routine registers its fork
    handlers (musl, glibc before 2.36), the highest thread also forks the moment it is let go,
    before the routine has registered them, with the wipe refused: the child's copy is of a
    component not started yet, and its Init returns. The runs go one at a time, since every
    run takes the same CPU."""

    RUNS = 200

    def test_the_host_runs_to_the_end(self):
        if ARGS.thread_sanitizer:
            self.skipTest("ThreadSanitizer's own exit (its Finalize, beside its background "
                          "thread, both at the host's real-time priority on its one CPU) at "
                          "times does not end: once in some 170 runs, after main returned")
        skip_unless_able(self, [ARGS.real_time_host],
                         "real-time scheduling (SCHED_FIFO at priority 3: root, CAP_SYS_NICE "
                         "or RLIMIT_RTPRIO) or hardware breakpoint that sends a signal "
                         "(perf_event_open, Linux 5.13)")
        cases = [("a short set-up", [], 5), ("a long set-up", ["long-set-up"], 5)]
        if ARGS.start_up_routine_registers:
            cases.append(("a fork in the set-up, the wipe refused",
                          ["fork-in-set-up", "refuse-wipe"], 6))
        for name, options, somethings in cases:
            with self.subTest(name):
                if "refuse-wipe" in options:
                    skip_unless_able(self, [ARGS.real_time_host, *options], "seccomp filter")
                complaints = run_many([ARGS.real_time_host, *options], self.RUNS,
                                      expect("returned", b"something" * somethings),
                                      runner=run_in_group, parallel=1)
                self.assertEqual(complaints, [])


def expect_exit(status, stderr):
    def check(result):
        if result.returncode != status:
            return f"exit status {result.returncode}: {result.stderr[-2000:]!r}"
        if result.stderr != stderr:
            return f"standard error {result.stderr[-2000:]!r}"
        return None

    return check


# The exit statuses of the hosts that fork (tests/support/await_child.h), and the one with
# which a host says that the system cannot do what it needs.
CHILD_OUTCOMES = {0: "returned", 1: "the child failed", 2: "no child", 3: "the child hung"}
CANNOT = 77


def outcome(result):
    if result.returncode < 0:
        # SIGALRM: the host's own alarm, which ends it if it hangs.
        return f"the host was killed by {signal.Signals(-result.returncode).name}"
    return CHILD_OUTCOMES.get(result.returncode, f"exit status {result.returncode}")


def expect(expected, stderr=None):
    """A check for run_many: the host's outcome, and its standard error, if given: the bytes
    exactly, or WHOLE_WRITES."""

    def check(result):
        said = outcome(result)
        if said != expected:
            return f"{said}: {(result.stderr or b'')[-2000:]!r}"
        if stderr is WHOLE_WRITES:
            calls = len(result.stderr) // len(b"something")
            if calls == 0 or result.stderr != b"something" * calls:
                return f"writes cut or missing: {result.stderr[-2000:]!r}"
        elif stderr is not None and result.stderr != stderr:
            return f"standard error {result.stderr[-2000:]!r}"
        return None

    return check


WHOLE_WRITES = object()  # some somethings, each whole, and nothing else


class ForkHandlersRegisteredFirstTest(unittest.TestCase):
    """Hosts whose own fork handlers, registered before the component's, call Init, and that
    fork at once after start-up, while the initialisation thread starts. glibc runs the
    component's prepare handler first, which holds forks off, then the host's, whose Init
    cannot wait for a thread that needs forks allowed. Prepare, parent and child handler each
    write, and so do the parent's and the child's Init: five somethings."""

    RUNS = 200

    def test_the_parents_and_the_childs_init_return(self):
        cases = [("the component linked in", [ARGS.fork_handler_host]),
                 ("a plugin with the static library", [ARGS.fork_handler_loader, ARGS.plugin]),
                 ("the shared library as a plugin",
                  [ARGS.fork_handler_loader, ARGS.shared_library])]
        for name, command in cases:
            with self.subTest(name):
                complaints = run_many(command, self.RUNS, expect("returned", b"something" * 5),
                                      runner=run_in_group)
                self.assertEqual(complaints, [])


class ChildForkHandlerFirstTest(unittest.TestCase):
    """A host whose only fork handler is a child handler, registered before the component's,
    that calls Init: the C library runs it before the component's own child handler, in a child
    whose copy of the component's state the kernel may not have wiped (the wipe refused, the
    generic layer). Forked at once, while the component starts, and once it is ready, also
    while another thread is stuck in Init's write on a full pipe, holding the print lock; with
    the component linked in (and fully static where hello is), in a plugin with the static
    library and the shared library as a plugin. The handler's Init returns and writes, and so do
    the child's and the parent's."""

    RUNS = 200

    def hosts(self):
        hosts = [(os.path.basename(host), [host]) for host in ARGS.child_handler_host or []]
        if ARGS.child_handler_loader:
            hosts += [("a plugin with the static library",
                       [ARGS.child_handler_loader, "--plugin", ARGS.plugin]),
                      ("the shared library as a plugin",
                       [ARGS.child_handler_loader, "--plugin", ARGS.shared_library])]
        return hosts

    def test_the_handlers_init_returns_in_the_child(self):
        hosts = self.hosts()
        if not hosts:
            self.skipTest("no child-handler host in this build")
        can_refuse = able(*hosts[0][1], "once-ready", "refuse-wipe")
        for name, command in hosts:
            for when in ("at-once", "once-ready", "stuck-writer"):
                for wipe in ([], ["refuse-wipe"]):
                    with self.subTest(f"{name}, {when} {' '.join(wipe)}"):
                        if wipe and not can_refuse:
                            self.skipTest("no seccomp filter to refuse the wipe")
                        if when == "at-once" and ARGS.thread_sanitizer:
                            self.skipTest("ThreadSanitizer ends a child of a multi-threaded "
                                          "fork that starts a thread, as this one starts the "
                                          "component's")
                        if when == "at-once" and ARGS.address_sanitizer:
                            # Its allocator (GCC 12) is not locked around fork: a child that
                            # starts a thread while a thread of the parent was starting inside
                            # it hangs there.
                            self.skipTest("AddressSanitizer's allocator does not survive fork")
                        somethings = {"at-once": 3, "once-ready": 4, "stuck-writer": 5}[when]
                        complaints = run_many([*command, when, *wipe], self.RUNS,
                                              expect("returned", b"something" * somethings),
                                              runner=run_in_group)
                        self.assertEqual(complaints, [])


class EarlyForkHandlerTest(unittest.TestCase):
    """A host that forks before the component's start-up routine has run, with a prepare,
    parent or child handler of its own that calls Init, so that the process's first Init is
    inside a fork: from the host's own start-up routine, with a second thread in the process,
    and from four threads that fork at once while the component's start-up routine runs. musl
    and glibc before 2.36 hold their lock on the handlers across them, so the component must
    neither register its own there nor wait for a thread that does. Every Init returns and
    writes."""

    RUNS = 200

    def test_the_first_init_inside_a_fork_handler_returns(self):
        if not ARGS.early_fork_handler_host:
            self.skipTest("no early fork handler host in this build")
        if ARGS.thread_sanitizer:
            self.skipTest("ThreadSanitizer ends a child of a multi-threaded fork that starts a "
                          "thread, as this one starts the component's")
        for host in ARGS.early_fork_handler_host:
            for handler in ("prepare", "parent", "child"):
                for origin, somethings in (("routine", 3), ("threads", 9)):
                    with self.subTest(f"{os.path.basename(host)}, {handler}, {origin}"):
                        if origin == "threads" and ARGS.posix_layer == "generic":
                            self.skipTest("the generic layer has no wipe: a fork that begins "
                                          "before the component has registered its handlers, "
                                          "as these may while its start-up routine runs, "
                                          "leaves the child the start under way")
                        if origin == "threads" and ARGS.address_sanitizer:
                            # Its allocator (GCC 12) is not locked around fork: a child that
                            # starts a thread while a thread of the parent was starting inside
                            # it hangs there.
                            self.skipTest("AddressSanitizer's allocator does not survive fork")
                        complaints = run_many([host, handler, origin], self.RUNS,
                                              expect("returned", b"something" * somethings),
                                              runner=run_in_group)
                        self.assertEqual(complaints, [])


def glibc_lets_go_of_fork_handlers():
    """Whether the C library is glibc 2.36 or later, which lets go of its lock on the fork
    handlers around each one."""
    try:
        version = os.confstr("CS_GNU_LIBC_VERSION") or ""
    except (ValueError, OSError):
        return False
    parts = version.split()
    if len(parts) != 2 or parts[0] != "glibc":
        return False
    major, _, minor = parts[1].partition(".")
    return (int(major), int(minor.split(".")[0] or 0)) >= (2, 36)


class PrepareHandlerLockTest(unittest.TestCase):
    """A host whose fork prepare handler waits for what a thread waiting in Init holds: a
    textbook lock of the host's own, taken by its prepare handler and let go by its parent and
    child handlers, which the thread holds across its first Init, registered before the
    component's handlers (so run after them) and after; and the loader's lock, which a prepare
    handler's dlsym takes while a thread loads a plugin whose start-up code calls Init inside
    dlopen. The thread starts as the host begins and main forks at once, while the component
    starts. Every fork and every Init returns."""

    RUNS = 200

    def test_the_fork_and_every_init_return(self):
        cases = [(host, [mode, order], 3) for host in ARGS.prepare_lock_host or []
                 for mode, order in (("lock", "first"), ("lock", "last"))]
        # Where the C library holds its lock on the fork handlers across a fork (glibc before
        # 2.36), the plugin's start-up code registers the component's handlers inside dlopen
        # and waits for that lock, while the fork's dlsym waits for dlopen: a cycle through the
        # C library's own two locks that any library registering handlers as it loads closes.
        if ARGS.prepare_lock_host and ARGS.early_plugin and glibc_lets_go_of_fork_handlers():
            cases.append((ARGS.prepare_lock_host[0], ["dlsym", ARGS.early_plugin], 2))
        if not cases:
            self.skipTest("no prepare-lock host in this build")
        if ARGS.thread_sanitizer:
            self.skipTest("ThreadSanitizer ends a child of a multi-threaded fork that starts a "
                          "thread, as this one may start the component's")
        if ARGS.address_sanitizer:
            # Its allocator (GCC 12) is not locked around fork: a child that starts a thread
            # while a thread of the parent was starting inside it hangs there.
            self.skipTest("AddressSanitizer's allocator does not survive fork")
        for host, arguments, somethings in cases:
            with self.subTest(f"{os.path.basename(host)} {' '.join(arguments)}"):
                complaints = run_many([host, *arguments], self.RUNS,
                                      expect("returned", b"something" * somethings),
                                      runner=run_in_group)
                self.assertEqual(complaints, [])


@functools.cache
def able(*command):
    """Whether the system can do what the host needs: it says CANNOT otherwise."""
    return run_in_group(list(command)).returncode != CANNOT


def skip_unless_able(test, command, needs):
    if not able(*command):
        # qemu-user keeps seccomp from the programs it runs: their filter would judge the
        # emulator's own calls.
        under = " (the emulator lets no program install one)" if ARGS.emulator else ""
        test.skipTest(f"this system has no {needs}, which {os.path.basename(command[0])} "
                      f"needs{under}")


SIGNAL_FORK_PROBE = ["fork", "restart", "run-time"]
# What signal_fork_host writes: the child's Init and the four workers', and waiting for the gate
# the sleeper's, whose sleep on the run-time event makes the wake that the host stops there.
SIGNAL_FORK_WRITES = {"run-time": b"something" * 5, "gate": b"something" * 6}


class ForkFromASignalHandlerTest(unittest.TestCase):
    """Threads wait in Init before the component is ready when a signal comes to one of them,
    whose handler forks; in the child the handler returns into the wait, on an event that no
    thread of the child will set. The host holds the initialisation thread in the kernel, so
    that the waits are certain: before run-time readiness, and at the gate. Where the fork
    runs no handler, it holds the child's own new initialisation thread too, and sees the
    child's Init still waiting for it before it lets it go; fork() makes the component ready
    before it copies the process, letting the held thread go on for that. The child's Init
    returns and writes, and so do the parent's four callers, and at the gate the one whose
    sleep on the run-time event makes the wake that the host holds."""

    RUNS = 200

    def setUp(self):
        if ARGS.posix_layer == "generic":
            self.skipTest("the generic layer waits on a condition variable, which cannot see "
                          "its storage zeroed under it: the child's waiter sleeps for ever")
        if ARGS.thread_sanitizer:
            self.skipTest("ThreadSanitizer runs a signal's handler only at its own "
                          "interception points, which a thread asleep in the component's "
                          "futex wait never reaches; and its pthread_create waits for the new "
                          "thread to run, which the host keeps stopped")
        skip_unless_able(self, [ARGS.signal_fork_host, *SIGNAL_FORK_PROBE],
                         "seccomp filter with user notification")

    def test_the_childs_init_returns(self):
        for fork_by in ("fork", "_Fork", "clone"):
            for flags in ("restart", "interrupt"):
                for wait in ("run-time", "gate"):
                    with self.subTest(fork=fork_by, flags=flags, waiting_for=wait):
                        # fork() runs the component's prepare handler, which makes the
                        # component ready before the copy: that child starts no thread.
                        hold = [] if fork_by == "fork" else ["hold-child"]
                        complaints = run_many([ARGS.signal_fork_host, fork_by, flags, wait,
                                               *hold],
                                              self.RUNS,
                                              expect("returned", SIGNAL_FORK_WRITES[wait]),
                                              runner=run_in_group)
                        self.assertEqual(complaints, [])


class ForkFromASignalHandlerOnceReadyTest(unittest.TestCase):
    """A signal handler's fork that finds a thread, B, in Init once the component is ready:
    past the readiness check before the print lock (stopped there by a hardware breakpoint),
    the lock free or held by another thread stuck in its write; asleep in the lock behind that
    thread; or stuck in its own write, holding the lock. In the child the handler returns into
    Init, which must return and write, and so must a second Init there. The print lock is part
    of the per-process state that a child sees afresh: wiped by the kernel, or zeroed by the
    component's child fork handler. Where neither happens (the wipe refused or the generic
    layer, and a fork that runs no handler) the child has the parent's lock as it was, and
    hangs where another thread held it; its own hold, the child's thread being the same, it
    releases."""

    RUNS = 100
    MOMENTS = ("before-lock", "before-held-lock", "asleep-in-lock", "in-own-write")
    SOMETHINGS = {"before-lock": 4, "before-held-lock": 5, "asleep-in-lock": 5,
                  "in-own-write": 4}

    def setUp(self):
        if ARGS.thread_sanitizer:
            self.skipTest("ThreadSanitizer runs a signal's handler only at its own "
                          "interception points, not where the signal found the thread")
        skip_unless_able(self, [ARGS.print_fork_host, "fork", "restart", "before-lock"],
                         "hardware breakpoint that sends a signal (perf_event_open, Linux 5.13)")

    def cases(self):
        for fork_by in ("fork", "_Fork", "clone"):
            for flags in ("restart", "interrupt"):
                for moment in self.MOMENTS:
                    for wipe in ([], ["refuse-wipe"]):
                        wiped = ARGS.posix_layer != "generic" and not wipe
                        copied = fork_by != "fork" and not wiped
                        held_by_another = moment in ("before-held-lock", "asleep-in-lock")
                        expected = "the child hung" if copied and held_by_another else "returned"
                        yield ([ARGS.print_fork_host, fork_by, flags, moment, *wipe], expected,
                               b"something" * self.SOMETHINGS[moment])

    def test_the_childs_init_returns_and_writes_wherever_the_signal_found_the_thread(self):
        for command, expected, stderr in self.cases():
            if expected != "returned":
                continue
            with self.subTest(" ".join(command[1:])):
                complaints = run_many(command, self.RUNS, expect(expected, stderr),
                                      runner=run_in_group)
                self.assertEqual(complaints, [])

    def test_a_child_that_has_the_parents_copy_hangs_where_another_thread_held_the_lock(self):
        """What holds without the wipe: each case is certain, so one run tells, and they run
        at once, since a child that hangs takes its alarm's time."""
        hung = [case for case in self.cases() if case[1] != "returned"]
        if ARGS.posix_layer != "generic" and not able(ARGS.print_fork_host, "fork", "restart",
                                                      "before-lock", "refuse-wipe"):
            self.skipTest("no seccomp filter to refuse the wipe")
        with concurrent.futures.ThreadPoolExecutor(len(hung)) as pool:
            results = list(pool.map(run_in_group, [command for command, _, _ in hung]))
        for (command, expected, _), result in zip(hung, results):
            with self.subTest(" ".join(command[1:])):
                self.assertEqual(outcome(result), expected)


class RefusedWipeTest(unittest.TestCase):
    """The component on a system that refuses MADV_WIPEONFORK: a seccomp filter, installed
    before every start-up routine, makes it fail with EPERM, as some sandboxes do. A child of
    fork then has a copy of the component's state, which only the component's fork handler
    zeroes: every fork that runs the handlers is covered, and a fork that runs none is not."""

    RUNS = 200

    def skip_unless_refused(self):
        skip_unless_able(self, [ARGS.sandbox_host, "refuse", "while-calling"], "seccomp filter")

    def signal_host_runs(self):
        """Whether ForkFromASignalHandlerTest's host runs here; its set-up says why not."""
        return (ARGS.posix_layer != "generic" and not ARGS.thread_sanitizer and
                able(ARGS.signal_fork_host, *SIGNAL_FORK_PROBE))

    def test_the_children_of_forks_that_run_the_handlers_return_from_init(self):
        self.skip_unless_refused()
        sandbox = [ARGS.sandbox_host, "refuse"]
        cases = [("fork at once in main, as the component starts", sandbox + ["first"],
                  b"something" * 2),
                 ("fork once ready, while another thread calls Init",
                  sandbox + ["while-calling"], WHOLE_WRITES)]
        if self.signal_host_runs():
            for flags in ("restart", "interrupt"):
                for wait in ("run-time", "gate"):
                    cases.append((f"fork from a signal handler, {flags}, waiting for {wait}",
                                  [ARGS.signal_fork_host, "fork", flags, wait, "refuse-wipe"],
                                  SIGNAL_FORK_WRITES[wait]))
        for name, command, stderr in cases:
            with self.subTest(name):
                if command[-1] == "first" and ARGS.address_sanitizer:
                    # Its allocator (GCC 12) is not locked around fork: a child that starts a
                    # thread while a thread of the parent was starting inside it hangs there.
                    self.skipTest("AddressSanitizer's allocator does not survive fork")
                complaints = run_many(command, self.RUNS, expect("returned", stderr),
                                      runner=run_in_group)
                self.assertEqual(complaints, [])

    def test_the_child_of_a_fork_that_runs_no_handler_has_the_parents_state(self):
        """_Fork and a raw clone run no fork handler. Without the wipe the child has the
        component's state as the parent had it: a print lock held by a writer stuck on a full
        pipe is held for ever in the child, and a start stopped half way (the initialisation
        thread stopped by the host) is never finished. Each host makes its case certain, so
        one run tells. On the Linux layer with the wipe, the child starts over and returns."""
        if ARGS.thread_sanitizer:
            self.skipTest("ThreadSanitizer follows fork() but not _Fork(), which leaves its "
                          "records of the child's locks wrong")
        wiped = ARGS.posix_layer != "generic"
        # The wipe allowed needs no filter, and runs where none can be installed.
        cases = [("a writer stuck holding the print lock, the wipe refused",
                  [ARGS.sandbox_host, "refuse", "stuck-writer"], "the child hung"),
                 ("a writer stuck holding the print lock, the wipe allowed",
                  [ARGS.sandbox_host, "allow", "stuck-writer"],
                  "returned" if wiped else "the child hung")]
        if self.signal_host_runs():
            for fork_by in ("_Fork", "clone"):
                for wait in ("run-time", "gate"):
                    cases.append((f"{fork_by} from a signal handler, waiting for {wait}",
                                  [ARGS.signal_fork_host, fork_by, "restart", wait,
                                   "refuse-wipe"], "the child hung"))

        def one(command):
            if command[-1] != "stuck-writer":
                return run_in_group(command)
            # Standard error is a pipe that is full already, and read by nobody.
            read_end, write_end = os.pipe()
            try:
                fill(write_end)
                return run_in_group(command, stderr=write_end)
            finally:
                os.close(read_end)
                os.close(write_end)

        # At once: a child that hangs takes its alarm's time.
        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            results = list(pool.map(one, [command for _, command, _ in cases]))
        for (name, command, expected), result in zip(cases, results):
            with self.subTest(name):
                if result.returncode == CANNOT and command[1] == "refuse":
                    self.skip_unless_refused()
                if result.returncode == CANNOT:
                    self.skipTest("this kernel has no MADV_WIPEONFORK to allow")
                self.assertEqual(outcome(result), expected)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--hello")
    parser.add_argument("--cancel-host", required=True)
    parser.add_argument("--sigwait-host", required=True)
    parser.add_argument("--size-limit-host", required=True)
    parser.add_argument("--timer-storm-host", required=True)
    parser.add_argument("--atfork-host", required=True)
    for option in ["--fork-handler-host", "--fork-handler-loader", "--plugin",
                   "--shared-library", "--signal-fork-host", "--sandbox-host",
                   "--print-fork-host"]:
        parser.add_argument(option)
    parser.add_argument("--earliest-caller-host", action="append")
    parser.add_argument("--real-time-host")
    # The C library holds its lock on the fork handlers across a fork (musl, glibc before
    # 2.36), so that only the component's start-up routine registers them.
    parser.add_argument("--start-up-routine-registers", action="store_true")
    parser.add_argument("--child-handler-host", action="append")
    parser.add_argument("--child-handler-loader")
    parser.add_argument("--early-fork-handler-host", action="append")
    parser.add_argument("--prepare-lock-host", action="append")
    parser.add_argument("--early-plugin")
    parser.add_argument("--posix-layer", default="linux")
    parser.add_argument("--runs-in-parallel", type=int, default=8)
    parser.add_argument("--address-sanitizer", action="store_true")
    parser.add_argument("--thread-sanitizer", action="store_true")
    parser.add_argument("--emulator")
    parser.add_argument("--coverage", action="store_true")
    ARGS, rest = parser.parse_known_args()
    if ARGS.emulator:
        # Every guest instruction translated, every signal relayed: more time for the same
        # work, on a small machine many times more.
        TIME_OUT *= 4
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
