# SPDX-License-Identifier: MIT
# What every Linux cross build with Debian's cross compilers shares: the compilers named by
# their target triple (g++-TRIPLE), the target's C library and headers under /usr/TRIPLE, and
# qemu-user to run what the build makes (see qemu-run). Included by the toolchain file of each
# CPU, which sets CMAKE_SYSTEM_PROCESSOR and HELLO_CROSS_TRIPLE first.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${HELLO_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${HELLO_CROSS_TRIPLE}-g++)

# A project that takes packages installed in a prefix of its own adds that prefix as a root
# too, with -DCMAKE_FIND_ROOT_PATH=PREFIX.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${HELLO_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One word, so that a test's driver can put it before a program and keep its own options.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/qemu-run)
