# SPDX-License-Identifier: MIT
# Cross build for Linux on 64-bit IBM Z (big-endian) with Debian's g++-s390x-linux-gnu; the programs
# run here under qemu-user (see linux-cross.cmake).
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(HELLO_CROSS_TRIPLE s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
