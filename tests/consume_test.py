# SPDX-License-Identifier: MIT
"""The ways another project takes in the component, each building and running a C host:
the installed CMake package, pkg-config in the compiler command that the documents give,
FetchContent of the source tree, and the packages that cpack makes. With --shared the build
under test made the shared library, and each host links that instead of the static one.

Usage: consume_test.py --build-dir DIR --source-dir DIR --work-dir DIR --generator GEN
                       --cc CC [--cflags FLAGS] [--ldflags FLAGS] [--cmake-arg ARG...]
                       [--shared] [--windows] [--emulator CMD...]
"""

import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
import tarfile
import unittest
import zipfile

ARGS = None
# Every way in gives a host that runs tests/consumer/main.c: two Init calls.
CONSUMER_STDERR = b"somethingsomething"


def exe(path):
    return path + ".exe" if ARGS.windows else path


def check(*command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, **kwargs)


def run_program(path, env=None):
    return subprocess.run([*ARGS.emulator, path], capture_output=True, stdin=subprocess.DEVNULL,
                          env=env, timeout=60)


def library_files():
    """What an install holds of the library itself, below the prefix."""
    lib = ARGS.libdir
    if not ARGS.shared:
        return [f"{lib}/libexport.a"]
    if ARGS.windows:
        return ["bin/export.dll", f"{lib}/libexport.dll.a"]
    return [f"{lib}/libexport.so", f"{lib}/libexport.so.1", f"{lib}/libexport.so.1.0.0"]


def find_shared_library(root, host):
    """Makes the shared library under root findable when host runs, as its user would: on
    Windows a copy of the DLL beside the program; on Linux the library's folder for the
    loader to search. Returns the environment to run host with."""
    if not ARGS.shared:
        return None
    name = "export.dll" if ARGS.windows else "libexport.so.1"
    (folder,) = {folder for folder, _, files in os.walk(root) if name in files}
    if ARGS.windows:
        shutil.copy(os.path.join(folder, name), os.path.dirname(host))
        return None
    return {**os.environ, "LD_LIBRARY_PATH": folder}


def fresh(name):
    path = os.path.join(ARGS.work_dir, name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def configure_and_build(source, build, *extra):
    check("cmake", "-S", source, "-B", build, "-G", ARGS.generator, *ARGS.cmake_arg, *extra)
    check("cmake", "--build", build)


def build_with_pkg_config(pkgconfig_dir, output):
    """The C host built with one compiler command and the flags pkg-config gives."""
    env = {**os.environ, "PKG_CONFIG_LIBDIR": pkgconfig_dir, "PKG_CONFIG_PATH": ""}
    # A host of the static library asks for its static flags (-pthread).
    static = [] if ARGS.shared else ["--static"]
    flags = check("pkg-config", "--cflags", "--libs", *static, "export", env=env,
                  text=True).stdout.split()
    source = os.path.join(ARGS.source_dir, "tests", "consumer", "main.c")
    check(*shlex.split(ARGS.cc), *shlex.split(ARGS.cflags), source, "-o", output,
          *shlex.split(ARGS.ldflags), *flags)
    return output


def documented_pkg_config_commands():
    """Every command line of the documents' shell blocks that builds a host with pkg-config's
    flags, as the reader is given it."""
    documents = [os.path.join(ARGS.source_dir, "README.md")]
    docs = os.path.join(ARGS.source_dir, "docs")
    documents += sorted(os.path.join(docs, name) for name in os.listdir(docs)
                        if name.endswith(".md"))
    commands = []
    for document in documents:
        with open(document, encoding="utf-8") as text:
            in_shell_block = False
            for line in text:
                if line.startswith("```"):
                    in_shell_block = line.strip() == "```sh"
                elif in_shell_block and "pkg-config" in line and "$(" in line:
                    commands.append((os.path.relpath(document, ARGS.source_dir), line.strip()))
    return commands


def build_as_documented(command, prefix, output):
    """The C host built by a documented command line, run by the shell as written, with what
    the document tells the reader to put in: the install's prefix for PREFIX, the folder the
    install put the library in (CMake's CMAKE_INSTALL_LIBDIR) for LIBDIR, the host's source
    for app.c and its program for app. The reader's cc is this build's C compiler, with this
    build's flags."""
    words = shlex.split(command.split("$(", 1)[0])
    if words[:1] != ["cc"] or "app.c" not in words:
        raise AssertionError(f"not a cc command building app.c: {command}")
    compiler = " ".join(shlex.quote(word) for word in
                        [*shlex.split(ARGS.cc), *shlex.split(ARGS.cflags)])
    source = os.path.join(ARGS.source_dir, "tests", "consumer", "main.c")
    line = re.sub(r"^cc\b", lambda _: compiler, command)
    line = re.sub(r"\bPREFIX\b", lambda _: shlex.quote(prefix), line)
    line = re.sub(r"\bLIBDIR\b", lambda _: ARGS.libdir, line)
    line = re.sub(r"\bapp\.c\b", lambda _: shlex.quote(source), line)
    line = re.sub(r"-o app\b", lambda _: "-o " + shlex.quote(output), line)
    line += "".join(" " + shlex.quote(flag) for flag in shlex.split(ARGS.ldflags))
    # A reader's shell, with no pkg-config search path of the reader's own.
    env = {name: value for name, value in os.environ.items()
           if name not in ("PKG_CONFIG_PATH", "PKG_CONFIG_LIBDIR")}
    result = subprocess.run(["sh", "-c", line], capture_output=True, text=True, env=env)
    if result.returncode != 0:
        raise AssertionError(f"{command}\nran as: {line}\n{result.stderr}")
    return output


def kind_of(package):
    return next((kind for kind in ("deb", "tar.gz", "zip") if package.endswith("." + kind)), None)


class ConsumeTest(unittest.TestCase):
    def assert_host_runs(self, program, library_root=None):
        """The host gives its bytes; with --shared, it names the shared library as one it
        loads, and runs with the library found under library_root."""
        env = None
        if ARGS.shared:
            with open(program, "rb") as image:
                self.assertIn(b"export.dll" if ARGS.windows else b"libexport.so.1", image.read())
            env = find_shared_library(library_root, program)
        result = run_program(program, env)
        self.assertEqual((result.returncode, result.stderr), (0, CONSUMER_STDERR))

    def assert_hello_runs(self, program):
        result = run_program(program)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout.replace(b"\r\n", b"\n"), b"Hello, world!\n" * 2)
        self.assertEqual(result.stderr, b"something")

    def test_installed_package_with_cmake_and_with_pkg_config(self):
        work = fresh("installed")
        prefix = os.path.join(work, "prefix")
        check("cmake", "--install", ARGS.build_dir, "--prefix", prefix)
        self.assert_hello_runs(exe(os.path.join(prefix, "bin", "hello")))

        with self.subTest("find_package, C only"):
            build = os.path.join(work, "cmake")
            # A cross build finds packages only below its roots: the prefix is one.
            roots = [f"-DCMAKE_FIND_ROOT_PATH={prefix}"] if ARGS.windows or ARGS.emulator else []
            configure_and_build(os.path.join(ARGS.source_dir, "tests", "consumer"), build,
                                f"-DCMAKE_PREFIX_PATH={prefix}", *roots)
            self.assert_host_runs(exe(os.path.join(build, "consumer")), prefix)
            self.assert_nothing_imposed(exe(os.path.join(build, "consumer")))

        commands = documented_pkg_config_commands()
        self.assertTrue(commands, "no document gives a command that builds a host by pkg-config")
        for number, (document, command) in enumerate(commands):
            with self.subTest("pkg-config and the C driver, as documented", document=document):
                host = exe(os.path.join(work, f"host-{number}"))
                self.assert_host_runs(build_as_documented(command, prefix, host), prefix)

    def test_fetch_content_of_the_source_tree(self):
        build = fresh("fetch_content")
        configure_and_build(os.path.join(ARGS.source_dir, "tests", "fetch_consumer"), build,
                            "-DCMAKE_BUILD_TYPE=Debug", f"-DEXPORT_SOURCE_DIR={ARGS.source_dir}",
                            *ARGS.fetch_cmake_arg)
        self.assert_host_runs(exe(os.path.join(build, "consumer")), build)
        self.assert_nothing_imposed(exe(os.path.join(build, "consumer")))
        if ARGS.posix_layer:
            # The layer that the build around it chose, by the objects compiled for it.
            objects = {"linux": "linux.cpp.o", "generic": "posix_generic.cpp.o"}
            built = {name for _, _, names in os.walk(build) for name in names}
            self.assertEqual({layer for layer, name in objects.items() if name in built},
                             {ARGS.posix_layer})

    def assert_nothing_imposed(self, program):
        """A host built without immediate binding of its own is not given it by the component:
        what hardens the component's own programs stays off its consumers' targets."""
        if ARGS.windows or "now" in ARGS.ldflags:
            return
        dynamic = check("readelf", "-d", program, text=True).stdout
        self.assertNotIn("BIND_NOW", dynamic)
        self.assertNotRegex(dynamic, r"FLAGS_1.*\bNOW\b")

    def test_packages_hold_everything_and_a_host_builds_against_one(self):
        work = fresh("packages")
        check("cpack", "--config", os.path.join(ARGS.build_dir, "CPackConfig.cmake"), "-B", work)
        archives = {}
        for name in sorted(os.listdir(work)):
            if kind_of(name):
                archives.setdefault(kind_of(name), []).append(os.path.join(work, name))
        expected = {"zip": 1} if ARGS.windows else {"deb": 3 if ARGS.shared else 2, "tar.gz": 1}
        self.assertEqual({kind: len(files) for kind, files in archives.items()}, expected)
        if not ARGS.windows:
            # One .deb for each of the program, the development files and, in the shared
            # build, the run-time library.
            names = sorted(os.path.basename(deb).split("_")[0] for deb in archives["deb"])
            self.assertEqual(names, ["hello", "libexport-dev"] + (["libexport1"] * ARGS.shared))

        for kind, archive in archives.items():
            with self.subTest(kind):
                root = self.unpack(kind, archive, os.path.join(work, kind))
                for doc in ["hello"] + (["libexport-dev"] if kind == "deb" else []):
                    self.assertTrue(os.path.isfile(os.path.join(root, "share", "doc", doc,
                                                                "copyright")), doc)
                lib = ARGS.libdir
                for path in [exe("bin/hello"), "include/export/export.h", *library_files(),
                             f"{lib}/cmake/Export/ExportConfig.cmake", f"{lib}/pkgconfig/export.pc"]:
                    self.assertTrue(os.path.isfile(os.path.join(root, path)), path)
                if ARGS.shared and not ARGS.windows:
                    self.assert_soname_links(os.path.join(root, lib))
                self.assert_hello_runs(exe(os.path.join(root, "bin", "hello")))
                host = exe(os.path.join(work, "host-" + kind.replace(".", "-")))
                self.assert_host_runs(build_with_pkg_config(os.path.join(root, lib, "pkgconfig"),
                                                            host), root)

    def assert_soname_links(self, lib):
        """The link-time name and the SONAME name are links to the one versioned file."""
        self.assertEqual(os.readlink(os.path.join(lib, "libexport.so")), "libexport.so.1")
        self.assertEqual(os.readlink(os.path.join(lib, "libexport.so.1")), "libexport.so.1.0.0")

    @staticmethod
    def unpack(kind, archive, into):
        """Unpacks the packages of one kind into one folder, without installing anything;
        returns the folder that holds bin/, lib/..."""
        if kind == "deb":
            for deb in archive:
                check("dpkg-deb", "-x", deb, into)
            return os.path.join(into, "usr")
        (archive,) = archive
        opener = zipfile.ZipFile(archive) if kind == "zip" else tarfile.open(archive)
        with opener as contents:
            contents.extractall(into)
        (top,) = os.listdir(into)
        return os.path.join(into, top)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    for option in ["--build-dir", "--source-dir", "--work-dir", "--generator", "--cc",
                   "--libdir"]:
        parser.add_argument(option, required=True)
    parser.add_argument("--cflags", default="")
    parser.add_argument("--ldflags", default="")
    parser.add_argument("--cmake-arg", action="append", default=[])
    parser.add_argument("--fetch-cmake-arg", action="append", default=[])
    parser.add_argument("--posix-layer")
    parser.add_argument("--shared", action="store_true")
    parser.add_argument("--windows", action="store_true")
    parser.add_argument("--emulator", nargs="*", default=[])
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
