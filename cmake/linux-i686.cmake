# SPDX-License-Identifier: MIT
# Cross build for Linux on 32-bit x86 with Debian's g++-i686-linux-gnu; the programs
# run here under qemu-user (see linux-cross.cmake).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(HELLO_CROSS_TRIPLE i686-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
