# SPDX-License-Identifier: MIT
"""Checks of the musl build: that its C++ code is compiled against libc++'s headers, musl's and
Linux's alone, never glibc's, and how its hosts are linked.

Usage: musl_build_test.py --compile-commands FILE --readelf READELF --nm NM
                          --static-host EXE [--dynamic-host EXE] [unittest arguments]
"""

import argparse
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import unittest

ARGS = None
TIME_OUT = 120
MUSL_LOADER = "/lib/ld-musl-x86_64.so.1"
# /usr/include is glibc's but for musl's own folder and Linux's headers, which belong to no C
# library.
GLIBC_HEADERS = "/usr/include/"
NOT_GLIBC = ("/usr/include/x86_64-linux-musl/", "/usr/include/linux/",
             "/usr/include/asm-generic/", "/usr/include/x86_64-linux-gnu/asm/")


def compile_commands():
    with open(ARGS.compile_commands) as file:
        return json.load(file)


def compiler_and_flags(entry):
    """The entry's command without its source, output and dependency file."""
    words = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    kept, skip = [], False
    for word in words:
        if skip:
            skip = False
        elif word in ("-o", "-MT", "-MF"):
            skip = True
        elif word not in ("-c", "-MD", entry["file"]):
            kept.append(word)
    return kept


def headers_read(entry):
    """The real paths of every header that compiling the entry reads."""
    result = subprocess.run([*compiler_and_flags(entry), "-H", "-fsyntax-only", entry["file"]],
                            cwd=entry["directory"], capture_output=True, text=True,
                            timeout=TIME_OUT)
    if result.returncode != 0:
        raise AssertionError(f"{entry['file']} does not compile:\n{result.stderr}")
    return {os.path.realpath(os.path.join(entry["directory"], line.lstrip(". ")))
            for line in result.stderr.splitlines() if re.match(r"^\.+ ", line)}


def compile_probe(command, source):
    with tempfile.NamedTemporaryFile("w", suffix=".cpp") as probe:
        probe.write(source)
        probe.flush()
        return subprocess.run([*command, "-fsyntax-only", probe.name], capture_output=True,
                              text=True, timeout=TIME_OUT)


def cxx_command():
    return compiler_and_flags(next(entry for entry in compile_commands()
                                   if entry["file"].endswith("/export/export.cpp")))


class HeadersTest(unittest.TestCase):
    def test_every_header_of_every_source_is_libcxx_clang_musl_or_linux(self):
        entries = compile_commands()
        self.assertTrue(any(entry["file"].endswith("/platform/linux.cpp") for entry in entries))
        for entry in entries:
            with self.subTest(entry["file"]):
                headers = headers_read(entry)
                self.assertTrue(headers, "no header read")
                self.assertEqual(sorted(path for path in headers
                                        if path.startswith(GLIBC_HEADERS)
                                        and not path.startswith(NOT_GLIBC)), [])

    def test_a_header_that_only_glibc_has_is_not_found(self):
        source = "#include <gnu/libc-version.h>\n"
        result = compile_probe(cxx_command(), source)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("'gnu/libc-version.h' file not found", result.stderr)
        # The same compiler with its own defaults, glibc's headers, finds it.
        self.assertEqual(compile_probe([cxx_command()[0]], source).returncode, 0)

    def test_the_cxx_library_is_libcxx_on_musl(self):
        source = ("#include <cstdio>\n#include <atomic>\n"
                  "#if defined(__GLIBC__) || !defined(_LIBCPP_VERSION)\n#error not musl\n#endif\n")
        result = compile_probe(cxx_command(), source)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotEqual(compile_probe([cxx_command()[0]], source).returncode, 0)


def program_headers(path):
    return subprocess.run([ARGS.readelf, "-l", "-d", path], check=True, capture_output=True,
                          text=True).stdout


def symbols(path):
    listing = subprocess.run([ARGS.nm, path], check=True, capture_output=True, text=True).stdout
    return {name: kind for kind, name in re.findall(r"^[0-9a-f ]{16} (\S) (\S+)$", listing, re.M)}


class LinkTest(unittest.TestCase):
    def test_a_static_host_has_no_loader_and_none_of_its_calls(self):
        """KeepLoaded refers to the loader's calls weakly: in a fully static executable they stay
        undefined, null, and none of musl's stand-ins for them is linked."""
        self.assertNotIn("INTERP", program_headers(ARGS.static_host))
        found = symbols(ARGS.static_host)
        self.assertIn("Init", found)
        self.assertEqual({name: found[name] for name in ("dladdr", "dlsym", "dlopen")
                          if found.get(name, "w") != "w"}, {})

    def test_a_dynamic_host_runs_on_musls_loader_with_musls_c_library_alone(self):
        if not ARGS.dynamic_host:
            self.skipTest("musl's dynamic loader is not installed")
        headers = program_headers(ARGS.dynamic_host)
        self.assertIn(f"[Requesting program interpreter: {MUSL_LOADER}]", headers)
        self.assertEqual(re.findall(r"\(NEEDED\)\s+Shared library: \[(\S+)\]", headers),
                         ["libc.so"])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    for option in ["--compile-commands", "--readelf", "--nm", "--static-host"]:
        parser.add_argument(option, required=True)
    parser.add_argument("--dynamic-host")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
