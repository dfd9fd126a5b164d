# SPDX-License-Identifier: MIT
# Build for musl on a glibc system, with Debian's musl-tools, clang and libc++-dev: C with
# musl-gcc; C++ with Clang against libc++'s headers, musl's and Linux's own, and nothing else of
# /usr/include, whose C library is glibc. There is no C++ run time for musl here, and none is
# linked: everything is linked by musl-gcc, so C++ code that needs one fails to link.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(musl_triple ${CMAKE_SYSTEM_PROCESSOR}-linux-musl)

set(CMAKE_C_COMPILER musl-gcc)
set(CMAKE_CXX_COMPILER clang++)

# libc++'s headers are those of the Clang in use: its resource folder is
# <llvm>/lib/clang/<version>, its headers <llvm>/include/c++/v1.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-resource-dir
                OUTPUT_VARIABLE clang_resource_dir OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
get_filename_component(libcxx_headers ${clang_resource_dir}/../../../include/c++/v1 REALPATH)
set(musl_headers /usr/include/${musl_triple})
foreach(found ${libcxx_headers}/__config_site ${musl_headers}/stdlib.h
              /usr/include/linux/futex.h)
  if(NOT EXISTS ${found})
    message(FATAL_ERROR "${found} is missing (Debian: libc++-dev, musl-dev, linux-libc-dev)")
  endif()
endforeach()

# musl ships no kernel headers. Linux's (linux/, asm/, asm-generic/ from linux-libc-dev) belong
# to no C library; they are reached through a folder that holds those three alone.
set(musl_kernel_headers ${CMAKE_BINARY_DIR}/musl-kernel-headers)
if(NOT CMAKE_IN_TRY_COMPILE AND NOT EXISTS ${musl_kernel_headers}/asm)
  file(MAKE_DIRECTORY ${musl_kernel_headers})
  file(CREATE_LINK /usr/include/linux ${musl_kernel_headers}/linux SYMBOLIC)
  file(CREATE_LINK /usr/include/asm-generic ${musl_kernel_headers}/asm-generic SYMBOLIC)
  file(CREATE_LINK /usr/include/${CMAKE_SYSTEM_PROCESSOR}-linux-gnu/asm
       ${musl_kernel_headers}/asm SYMBOLIC)
endif()

# In this order, as Clang's own: the C++ library, the compiler's headers, the C library.
# libc++ is told that its C library is musl, which its own configuration cannot say.
string(JOIN " " CMAKE_CXX_FLAGS_INIT --target=${musl_triple} -nostdinc -nostdinc++
       -isystem ${libcxx_headers} -isystem ${clang_resource_dir}/include
       -isystem ${musl_headers} -isystem ${musl_kernel_headers} -D_LIBCPP_HAS_MUSL_LIBC)
# musl-gcc's own headers are musl's alone; Linux's are added in the same way.
set(CMAKE_C_FLAGS_INIT "-isystem ${musl_kernel_headers}")

# C++ is linked as C is: musl's start files and C library, libgcc, no C++ library. The C++
# compile flags are not for gcc, so the link takes the link flags alone.
set(CMAKE_CXX_LINK_EXECUTABLE
    "<CMAKE_C_COMPILER> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")
