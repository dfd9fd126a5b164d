# SPDX-License-Identifier: MIT
"""Checks of what the build produced, read with the toolchain's own nm and objdump, and of a
host whose names are the ones the component uses inside.

Usage: binary_test.py --nm NM --archive LIB [--shared-library LIB] [--plugin PLUGIN]
                      --name-clash-host EXE [--cc CC --cxx CXX --source-dir DIR]
                      [--objdump OBJDUMP --exe EXE] [--windows] [--emulator CMD...]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None
# What a DLL of the component may import: the system's own DLLs, nothing of mingw's.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "ntdll.dll", "advapi32.dll", "user32.dll"}


def output(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def symbol_names(listing, kinds):
    return re.findall(rf"^[0-9a-fA-F]* *[{kinds}] (.+)$", listing, re.M)


# The standard library's inline functions, which an unoptimised build emits out of line.
STANDARD_INLINE = re.compile(r"std::|operator new(\[\])?\([^,]+, void\*\)")
# GCC's helpers on 32-bit x86 that read the program counter into a register: every object that
# needs one has its own copy, hidden, in a group of which the linker keeps one.
PC_THUNK = re.compile(r"__x86\.get_pc_thunk\.[a-z]+$")


# What gcov's run time exports from a shared object of the coverage build (--coverage).
GCOV_RUNTIME = re.compile(r"__gcov_|mangle_path$")


def own_names(listing):
    """The names that nm lists, less the standard library's inline functions and the compiler's
    helpers: those are weak or hidden, and the same code wherever they are, so that no host's
    name meets them; and less gcov's run time in the coverage build."""
    return [name for kind, name in re.findall(r"^[0-9a-fA-F]* *([A-Za-z]) (.+)$", listing, re.M)
            if not (kind in "WV" and STANDARD_INLINE.match(name)) and not PC_THUNK.match(name)
            and not (ARGS.coverage and GCOV_RUNTIME.match(name))]


def pe_exports(path):
    """The names in a PE image's export table: objdump lists each as "[   0] Init", and from
    binutils 2.44 on (Debian 13) as "[   0] +base[   1]  0000 Init"."""
    return re.findall(r"^\s+\[\s*\d+\](?: \+base\[\s*\d+\]\s+[0-9a-fA-F]+)? (\S+)$",
                      output(ARGS.objdump, "-p", path), re.M)


def pe_imports(path):
    return re.findall(r"DLL Name: (\S+)", output(ARGS.objdump, "-p", path))


def version_strings(path):
    """The version resource's strings: each a UTF-16 key, NUL, padding to 32 bits, and the
    UTF-16 value, NUL-ended."""
    with open(path, "rb") as image:
        contents = image.read()
    strings = {}
    for key in ["FileVersion", "ProductVersion", "FileDescription", "ProductName",
                "OriginalFilename"]:
        found = re.search(re.escape(key.encode("utf-16-le")) + rb"\0\0(?:\0\0)?((?:..)*?)\0\0",
                          contents, re.S)
        if found and "VS_VERSION_INFO".encode("utf-16-le") in contents[:found.start()]:
            strings[key] = found.group(1).decode("utf-16-le")
    return strings


class ArchiveTest(unittest.TestCase):
    def setUp(self):
        self.symbols = output(ARGS.nm, ARGS.archive)

    def test_init_is_a_plain_unmangled_symbol(self):
        self.assertIn("Init", re.findall(r"^[0-9a-fA-F]+ T (\S+)$", self.symbols, re.M))

    def test_needs_nothing_of_the_cxx_run_time(self):
        """A C host links the library with the C driver, which brings no C++ run time."""
        defined = set(re.findall(r"^[0-9a-fA-F]+ [A-Za-z] (\S+)$", self.symbols, re.M))
        needed = {re.sub(r"^__imp_", "", name)
                  for name in re.findall(r"^\s+U (\S+)$", self.symbols, re.M)} - defined
        cxx_run_time = re.compile(r"_Z|__cxa_|__gxx_|_Unwind_|__dynamic_cast")
        self.assertEqual(sorted(name for name in needed if cxx_run_time.match(name)), [])

    def test_defines_no_global_name_but_init_and_its_own_namespace(self):
        """A host of any name links the archive: every other name is under
        export_component::."""
        listing = output(ARGS.nm, "-C", "-g", "--defined-only", ARGS.archive)
        # AddressSanitizer adds an indicator of its own for each global variable. mingw-w64's
        # stdio.h defines printf's family inline for C++, and from mingw-w64 12 on (Debian 13)
        # code that formats with them has a copy out of line, in a COMDAT section, which nm
        # lists as T: the same code in every object that has one, as the standard library's.
        stdio_inline = re.compile(r"v?[fs]?n?printf\(") if ARGS.windows else None
        names = [name for name in own_names(listing) if not name.startswith("__odr_asan.")
                 and not (stdio_inline and stdio_inline.match(name))]
        self.assertIn("Init", names)
        # nm shows a function template's specialisation with its return type first.
        own = re.compile(r"([\w:*&]+ )?export_component::")
        self.assertEqual([name for name in names if name != "Init" and not own.match(name)], [])


class LinkByHandTest(unittest.TestCase):
    """A host links the archive by hand with one compiler command that names nothing but its
    source and the archive: the library needs no system library that the toolchain's driver
    does not already link."""

    # The toolchain's run-time DLLs, which a C++ program linked without -static loads.
    TOOLCHAIN_DLLS = ["libstdc++-6.dll", "libgcc_s_seh-1.dll", "libwinpthread-1.dll"]

    def setUp(self):
        if not ARGS.windows:
            self.skipTest("on POSIX a host of the archive adds the threads flag, as the .pc file "
                          "and the CMake package say")
        if not (ARGS.cc and ARGS.cxx and ARGS.source_dir):
            self.skipTest("no compilers given")

    def test_host_linked_with_the_archive_alone_runs(self):
        hello = os.path.join(ARGS.source_dir, "host", "main.cpp")
        consumer = os.path.join(ARGS.source_dir, "tests", "consumer", "main.c")
        greeting = b"Hello, world!\r\n" * 2
        cases = [
            ("hello, C++ driver", ARGS.cxx, hello, [], (0, greeting, b"something")),
            ("hello, C++ driver, -static", ARGS.cxx, hello, ["-static"],
             (0, greeting, b"something")),
            ("C host, C driver, -static", ARGS.cc, consumer, ["-static"],
             (0, b"", b"somethingsomething")),
        ]
        include = os.path.join(ARGS.source_dir, "export", "include")
        for name, driver, source, flags, expected in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as work:
                program = os.path.join(work, "host.exe")
                link = subprocess.run([driver, f"-I{include}", source, ARGS.archive, *flags,
                                       "-o", program], capture_output=True, text=True)
                self.assertEqual(link.returncode, 0, link.stderr)
                if "-static" not in flags:
                    self.put_toolchain_dlls_beside(driver, work)
                result = subprocess.run([*ARGS.emulator, program], capture_output=True,
                                        stdin=subprocess.DEVNULL, timeout=60)
                self.assertEqual((result.returncode, result.stdout, result.stderr), expected)

    def put_toolchain_dlls_beside(self, driver, folder):
        """As a program linked without -static is shipped: with the toolchain's DLLs."""
        for name in self.TOOLCHAIN_DLLS:
            path = output(driver, f"-print-file-name={name}").strip()
            self.assertTrue(os.path.isfile(path), f"{driver} has no {name}")
            shutil.copy(path, folder)


class SharedLibraryTest(unittest.TestCase):
    def setUp(self):
        if not ARGS.shared_library:
            self.skipTest("no shared library in this build")

    def test_exports_init_alone(self):
        if ARGS.windows:
            self.assertEqual(pe_exports(ARGS.shared_library), ["Init"])
        else:
            # With the version of the interface it belongs to, the default one (@@); the
            # version's own name is an absolute symbol beside it.
            listing = output("readelf", "--dyn-syms", "-W", ARGS.shared_library)
            # POWER's functions have a local entry point, which readelf shows before the
            # section: "[<localentry>: 8]".
            defined = re.findall(
                r"^\s*\d+: [0-9a-f]+\s+\d+ (\w+)\s+\w+\s+\w+\s+(?:\[[^]]*\]\s+)?(\w+) (\S+)$",
                listing, re.M)
            # Some linkers (aarch64's) list section symbols there too, which name no code.
            self.assertEqual([name for kind, section, name in defined
                              if section != "UND" and kind != "SECTION"],
                             ["EXPORT_1.0", "Init@@EXPORT_1.0"])
            self.assertEqual([kind for kind, section, name in defined if name == "EXPORT_1.0"],
                             ["OBJECT"])

    def test_needs_no_cxx_run_time_nor_any_library_beside_the_system_ones(self):
        if ARGS.windows:
            imports = {name.lower() for name in pe_imports(ARGS.shared_library)}
            self.assertTrue(imports, "no import table read")
            self.assertEqual(imports - SYSTEM_DLLS, set())
        else:
            dynamic = output("readelf", "-d", ARGS.shared_library)
            needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(\S+)\]", dynamic)
            self.assertIn("libc.so.6", needed)
            self.assertEqual([name for name in needed
                              if re.match(r"libstdc\+\+|libgcc_s|libm\.", name)], [])

    def test_soname_carries_the_major_version(self):
        if ARGS.windows:
            self.skipTest("a DLL has no SONAME; its version resource carries the version")
        real = os.path.basename(os.path.realpath(ARGS.shared_library))
        self.assertRegex(real, r"\.so\.1\.\d+\.\d+$")
        soname = re.search(r"\(SONAME\)\s+Library soname: \[(\S+)\]",
                           output("readelf", "-d", ARGS.shared_library))
        self.assertEqual(soname and soname.group(1), re.sub(r"\.\d+\.\d+$", "", real))

    def test_dll_carries_its_version_resource(self):
        if not ARGS.windows:
            self.skipTest("only a DLL carries a version resource")
        strings = version_strings(ARGS.shared_library)
        self.assertEqual(strings.get("FileVersion"), ARGS.version)
        self.assertEqual(strings.get("ProductVersion"), ARGS.version)
        self.assertEqual(strings.get("OriginalFilename"), os.path.basename(ARGS.shared_library))
        self.assertTrue(strings.get("FileDescription") and strings.get("ProductName"), strings)


class PluginTest(unittest.TestCase):
    """A plugin that takes in the static library exports nothing of the component but Init
    (ELF, default visibility), or nothing of it at all but what the plugin marks dllexport
    itself (Windows)."""

    def setUp(self):
        if not ARGS.plugin:
            self.skipTest("no plugin in this build")

    def test_exports_of_the_component_nothing_but_init(self):
        if ARGS.windows:
            self.assertEqual(pe_exports(ARGS.plugin), ["PluginCall"])
        else:
            listing = output(ARGS.nm, "-C", "-D", "--defined-only", ARGS.plugin)
            self.assertEqual(sorted(own_names(listing)), ["Init", "PluginCall"])


class NameClashHostTest(unittest.TestCase):
    def test_host_with_the_components_inner_names_links_and_runs_with_its_own(self):
        result = subprocess.run([*ARGS.emulator, ARGS.name_clash_host], capture_output=True,
                                stdin=subprocess.DEVNULL, timeout=60)
        # Each of the host's functions called once, by the host alone.
        expected = b"1 1 1 1 1 1 1 1 1 1 1 1, stage 2, random 7\n"
        if ARGS.windows:
            expected = expected.replace(b"\n", b"\r\n")
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (0, expected, b"something"))


class WindowsImageTest(unittest.TestCase):
    def setUp(self):
        if not ARGS.exe:
            self.skipTest("only a Windows executable carries a manifest and export directory")
        self.headers = output(ARGS.objdump, "-p", ARGS.exe)

    def test_has_no_export_directory(self):
        self.assertRegex(self.headers, r"Entry 0 0+ 0+ Export Directory")
        self.assertNotIn("The Export Tables", self.headers)

    def test_embeds_the_manifest_asking_for_the_invokers_level_without_ui_access(self):
        # One RT_MANIFEST (type 24) resource with the process manifest's ID, 1.
        self.assertRegex(self.headers, r"Entry: ID: 0x0*18, .*\n.*\n.*Entry: ID: 0x0*1,")
        with open(ARGS.exe, "rb") as image:
            contents = image.read()
        self.assertRegex(
            contents, rb'<requestedExecutionLevel\s+level="asInvoker"\s+uiAccess="false"\s*/>')

    def test_carries_its_version_resource(self):
        strings = version_strings(ARGS.exe)
        self.assertEqual(strings.get("FileVersion"), ARGS.version)
        self.assertEqual(strings.get("OriginalFilename"), "hello.exe")
        self.assertTrue(strings.get("FileDescription") and strings.get("ProductName"), strings)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--coverage", action="store_true")
    for option in ["--nm", "--archive", "--name-clash-host", "--version"]:
        parser.add_argument(option, required=True)
    for option in ["--shared-library", "--plugin", "--cc", "--cxx", "--source-dir"]:
        parser.add_argument(option)
    parser.add_argument("--objdump")
    parser.add_argument("--exe")
    parser.add_argument("--windows", action="store_true")
    parser.add_argument("--emulator", nargs="*", default=[])
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
