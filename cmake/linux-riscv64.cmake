# SPDX-License-Identifier: MIT
# Cross build for Linux on 64-bit RISC-V with Debian's g++-riscv64-linux-gnu; the programs
# run here under qemu-user (see linux-cross.cmake).
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(HELLO_CROSS_TRIPLE riscv64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
