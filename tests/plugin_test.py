# SPDX-License-Identifier: MIT
"""The component inside plugins that a real host loads and unloads at run time: the plugin
loader (dlopen, LoadLibrary) with plugins that take in the static library, the shared library
itself loaded as a plugin, and on Linux a Python host loading both with ctypes and forking.

Usage: plugin_test.py --loader PATH --plugin-a PATH --plugin-b PATH --early-plugin PATH
                      --exit-plugin PATH --shared-library PATH --ctypes-host PATH
                      [--sanitizer] [--windows] [--emulator CMD...]
"""

import argparse
import collections
import concurrent.futures
import os
import re
import signal
import subprocess
import sys
import unittest

ARGS = None
# Rounds of load, call, unload in one process: a thread left running in an unloaded plugin
# faults in one of them.
ROUNDS = 100
# What the loader's crash filter exits with on Windows (see plugins/loader.c).
CRASHED = 86
SECONDS = 30


def native_path(path):
    """The path as the loader takes it: under Wine, on the drive that maps the Unix root."""
    return "Z:" + path.replace("/", "\\") if ARGS.windows else path


def outcome(returncode):
    if ARGS.windows and returncode == CRASHED:
        return "crashed"
    if returncode < 0:
        return f"killed by {signal.Signals(-returncode).name}"
    return f"exit {returncode}"


class PluginTestCase(unittest.TestCase):
    def run_host(self, command):
        try:
            return subprocess.run(command, capture_output=True, stdin=subprocess.DEVNULL,
                                  timeout=SECONDS)
        except subprocess.TimeoutExpired:
            self.fail(f"hung: no end within {SECONDS} s")

    def load(self, *plugins, rounds=1, call=None, keep=False, closes=1, still_loaded=False):
        options = ["--rounds", str(rounds), "--closes", str(closes)]
        if call:
            options += ["--call", call]
        if keep:
            options.append("--keep")
        if still_loaded:
            options.append("--still-loaded")
        return self.run_host([*ARGS.emulator, ARGS.loader, *options,
                              *(native_path(plugin) for plugin in plugins)])

    def assert_ran(self, result, stderr):
        self.assertEqual(outcome(result.returncode), "exit 0",
                         result.stdout + result.stderr[-1000:].replace(b"something", b""))
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.stderr, stderr)


class UnloadTest(PluginTestCase):
    """Unloading a plugin never ends the process, however soon after loading it comes."""

    def entries(self):
        """What a host may call: a function of the plugin's own, or Init itself where the
        plugin exports it (ELF; a DLL exports only what it marks), and Init of the shared
        library."""
        entries = [("plugin's own function", ARGS.plugin_a, "PluginCall"),
                   ("shared library's Init", ARGS.shared_library, "Init")]
        if not ARGS.windows:
            entries.append(("plugin's Init", ARGS.plugin_a, "Init"))
        return entries

    def test_load_call_and_unload_right_after_the_call(self):
        for name, plugin, symbol in self.entries():
            with self.subTest(name):
                self.assert_ran(self.load(plugin, rounds=ROUNDS, call=symbol),
                                b"something" * ROUNDS)

    def test_load_and_unload_at_once_with_no_call(self):
        """A host probing its plugins: the component has just begun to start when it goes."""
        for name, plugin in [("plugin with the static library", ARGS.plugin_a),
                             ("shared library", ARGS.shared_library)]:
            with self.subTest(name):
                self.assert_ran(self.load(plugin, rounds=ROUNDS), b"")


    def test_closed_more_often_than_it_was_opened_it_stays_loaded(self):
        """A host that closes a plugin three times after opening it once: the component, started
        when the plugin loaded, keeps its object, which is still loaded afterwards and whose
        code can still be called."""
        cases = [(name, plugin, symbol, b"something" * 2)
                 for name, plugin, symbol in self.entries()]
        cases += [("plugin with the static library, no call", ARGS.plugin_a, None, b""),
                  ("shared library, no call", ARGS.shared_library, None, b"")]
        for name, plugin, symbol, stderr in cases:
            with self.subTest(name):
                self.assert_ran(self.load(plugin, call=symbol, closes=3, still_loaded=True),
                                stderr)


class StartUpCodeTest(PluginTestCase):
    """Init from a plugin's own start-up code, run while the plugin loads: inside dlopen, or
    inside DllMain under the loader lock."""

    def test_init_from_start_up_code_returns_and_loading_returns(self):
        self.assert_ran(self.load(ARGS.early_plugin, call="PluginCall", keep=True),
                        b"something" * 2)

    def test_the_plugin_stays_loaded_so_its_start_up_code_runs_once(self):
        """Once the component has started, its object stays for the rest of the process:
        loaded again, the plugin is the one already there and its start-up code does not run
        again."""
        rounds = 20
        self.assert_ran(self.load(ARGS.early_plugin, rounds=rounds, call="PluginCall"),
                        b"something" * (rounds + 1))


class ExitTest(PluginTestCase):
    """Init from a plugin's code that runs as the process exits, a static destructor and on
    Windows DllMain's DLL_PROCESS_DETACH, in a host that loads the plugin and returns at once:
    the component may be anywhere in its start then."""

    RUNS = 200
    PARALLEL = 8
    # Wine's own line, not the program's, when ExitProcess ends a thread that was still being
    # set up: the thread finds the server's socket already closed by the exiting one.
    WINE_CLIENT_ERROR = re.compile(rb"wine client error:[0-9a-f]+: [^\n]*\n?\Z")

    def test_init_at_exit_returns_whatever_the_component_had_reached(self):
        # On Windows ExitProcess has ended the initialisation thread wherever it was before the
        # plugin's detach code runs. Either both calls write: the component was ready, or the
        # thread had not yet taken initialisation on and the first call, under the loader lock,
        # initialises it itself. Or neither does: the thread was cut short inside it. On ELF
        # the thread still runs during exit, and the static destructor's call waits for it.
        allowed = {b"", b"something" * 2} if ARGS.windows else {b"something"}
        with concurrent.futures.ThreadPoolExecutor(self.PARALLEL) as pool:
            runs = [pool.submit(self.load, ARGS.exit_plugin, keep=True) for _ in range(self.RUNS)]
            try:
                # A run that hangs fails the test as soon as its time-out ends.
                results = [run.result() for run in concurrent.futures.as_completed(runs)]
            finally:
                pool.shutdown(cancel_futures=True)
        def program_stderr(stderr):
            return self.WINE_CLIENT_ERROR.sub(b"", stderr) if ARGS.windows else stderr
        seen = collections.Counter((outcome(result.returncode), result.stdout,
                                    program_stderr(result.stderr)) for result in results)
        wrong = {what: count for what, count in seen.items()
                 if what[:2] != ("exit 0", b"") or what[2] not in allowed}
        self.assertEqual(wrong, {}, f"of {self.RUNS} runs: {dict(seen)}")


class TwoCopiesTest(PluginTestCase):
    def test_two_plugins_each_with_a_copy_of_the_component(self):
        rounds = ROUNDS
        entries = ["PluginCall"] if ARGS.windows else ["PluginCall", "Init"]
        for symbol in entries:
            with self.subTest(symbol):
                self.assert_ran(self.load(ARGS.plugin_a, ARGS.plugin_b, rounds=rounds, call=symbol),
                                b"something" * (2 * rounds))
        with self.subTest("loaded together and kept"):
            self.assert_ran(self.load(ARGS.plugin_a, ARGS.plugin_b, call="PluginCall", keep=True),
                            b"something" * 2)


class CtypesTest(PluginTestCase):
    """Python loading a plugin and the shared library with ctypes, then forking."""

    def setUp(self):
        if ARGS.windows:
            self.skipTest("Windows has no fork")
        if ARGS.sanitizer:
            self.skipTest("an instrumented library cannot load into an uninstrumented Python")
        if ARGS.emulator:
            self.skipTest("this machine's Python cannot load a library built for another CPU")

    def test_each_forked_child_returns_from_init(self):
        children = 4
        libraries = [ARGS.plugin_a, ARGS.shared_library]
        for mode in ["ready", "fresh"]:
            with self.subTest(mode):
                result = self.run_host([sys.executable, ARGS.ctypes_host, mode, str(children),
                                        *libraries])
                self.assertEqual(outcome(result.returncode), "exit 0", result.stderr)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.stderr,
                                 b"something" * (len(libraries) * (1 + children)))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    for option in ["--loader", "--plugin-a", "--plugin-b", "--early-plugin", "--exit-plugin",
                   "--shared-library", "--ctypes-host"]:
        parser.add_argument(option, required=True)
    parser.add_argument("--sanitizer", action="store_true")
    parser.add_argument("--windows", action="store_true")
    parser.add_argument("--emulator", nargs="*", default=[])
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
