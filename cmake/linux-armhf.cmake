# SPDX-License-Identifier: MIT
# Cross build for Linux on 32-bit ARM (ARMv7, hard-float ABI, Debian's armhf) with Debian's
# g++-arm-linux-gnueabihf; the programs run here under qemu-user (see linux-cross.cmake).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(HELLO_CROSS_TRIPLE arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
