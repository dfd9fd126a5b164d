# SPDX-License-Identifier: MIT
# Cross build for Linux on 64-bit little-endian POWER with Debian's g++-powerpc64le-linux-gnu; the programs
# run here under qemu-user (see linux-cross.cmake).
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(HELLO_CROSS_TRIPLE powerpc64le-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
