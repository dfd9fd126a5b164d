# SPDX-License-Identifier: MIT
# What every program and library of this project is built with on ELF, with GCC or Clang, in
# every build type: position-independent code and executables, the stack protector,
# _FORTIFY_SOURCE (3 where the compiler can size objects at run time, else 2) in optimised
# builds, control-flow protection on x86-64, full RELRO with BIND_NOW and a stack that cannot
# be executed. A fully static hello is linked -static-pie where the toolchain can (see
# LinkMode.cmake, HELLO_STATIC_PIE).
#
# The flags are put ahead of the flags variables of this folder, so that what the build is
# given (a packager's CFLAGS and LDFLAGS, a preset's, a consumer's) comes after them and wins,
# and a safeguard that the given flags already decide on, one way or the other, is left to
# them. They are variables of this folder and those below it: a project that takes the
# component in with add_subdirectory or FetchContent keeps its own, and nothing is set on the
# interface of a target it links, so the component adds nothing to a consumer's target.
#
# The Windows build takes none of them: mingw-w64's stack protector and FORTIFY need libssp,
# a DLL beside the program, and its linker already marks images for address randomisation
# (--dynamicbase, --high-entropy-va) and non-executable data (--nxcompat) by default.
if(WIN32 OR APPLE OR NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  set(HELLO_STATIC_PIE OFF)
  return()
endif()
include(CheckCCompilerFlag)
include(CheckCSourceCompiles)
include(CheckLinkerFlag)

set(given_compile_flags "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}")
set(given_link_flags "${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_SHARED_LINKER_FLAGS}")
set(hardening_compile_flags "")
set(hardening_link_flags "")
set(hardening_optimised_flags "")

if(NOT given_compile_flags MATCHES "-f(no-)?(pic|PIC|pie|PIE)( |$)")
  string(APPEND hardening_compile_flags " -fPIE")
endif()
if(NOT given_compile_flags MATCHES "-f(no-)?stack-protector")
  check_c_compiler_flag(-fstack-protector-strong HELLO_HAVE_STACK_PROTECTOR_STRONG)
  if(HELLO_HAVE_STACK_PROTECTOR_STRONG)
    string(APPEND hardening_compile_flags " -fstack-protector-strong")
  endif()
endif()
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$" AND
   NOT given_compile_flags MATCHES "-fcf-protection")
  check_c_compiler_flag(-fcf-protection HELLO_HAVE_CF_PROTECTION)
  if(HELLO_HAVE_CF_PROTECTION)
    string(APPEND hardening_compile_flags " -fcf-protection")
  endif()
endif()
# FORTIFY checks what the optimiser can size, so an unoptimised build has nothing to check
# (and glibc warns of it); the sanitizers check the same accesses their own way, and some of
# their interceptors do not take the fortified calls.
if(NOT given_compile_flags MATCHES "_FORTIFY_SOURCE|-fsanitize=")
  check_c_source_compiles([[
    #if !defined(__has_builtin) || !__has_builtin(__builtin_dynamic_object_size)
    #error no dynamic object size
    #endif
    int main(void) { return 0; }]] HELLO_HAVE_DYNAMIC_OBJECT_SIZE)
  if(HELLO_HAVE_DYNAMIC_OBJECT_SIZE)
    set(fortify_level 3)
  else()
    set(fortify_level 2)
  endif()
  # Undefined first, for compilers that define it themselves (Ubuntu's do).
  set(hardening_optimised_flags "-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=${fortify_level}")
endif()

foreach(flag -z,relro -z,now -z,noexecstack)
  string(REPLACE "," "_" name ${flag})
  string(REPLACE "-" "" name ${name})
  check_linker_flag(C LINKER:${flag} HELLO_HAVE_LINK_${name})
endforeach()
if(HELLO_HAVE_LINK_z_relro AND NOT given_link_flags MATCHES "-z,?norelro")
  string(APPEND hardening_link_flags " -Wl,-z,relro")
endif()
if(HELLO_HAVE_LINK_z_now AND NOT given_link_flags MATCHES "-z,?lazy")
  string(APPEND hardening_link_flags " -Wl,-z,now")
endif()
if(HELLO_HAVE_LINK_z_noexecstack AND NOT given_link_flags MATCHES "-z,?execstack")
  string(APPEND hardening_link_flags " -Wl,-z,noexecstack")
endif()

foreach(language C CXX)
  string(STRIP "${hardening_compile_flags} ${CMAKE_${language}_FLAGS}" CMAKE_${language}_FLAGS)
  if(hardening_optimised_flags)
    foreach(type RELEASE RELWITHDEBINFO MINSIZEREL)
      string(STRIP "${hardening_optimised_flags} ${CMAKE_${language}_FLAGS_${type}}"
             CMAKE_${language}_FLAGS_${type})
    endforeach()
  endif()
endforeach()
foreach(kind SHARED MODULE)
  string(STRIP "${hardening_link_flags} ${CMAKE_${kind}_LINKER_FLAGS}" CMAKE_${kind}_LINKER_FLAGS)
endforeach()
string(STRIP "${hardening_link_flags} ${CMAKE_EXE_LINKER_FLAGS}" CMAKE_EXE_LINKER_FLAGS)
# A program is linked as a position-independent executable unless the given flags say
# otherwise; a fully static one (HELLO_FULLY_STATIC, LinkMode.cmake) takes -static-pie or
# -static in place of -pie, which Clang would warn is unused beside them.
if(given_link_flags MATCHES "(^| )-(no-pie|nopie|static)( |$)" OR
   given_compile_flags MATCHES "-fno-(pic|PIC|pie|PIE)( |$)")
  set(hello_pie OFF)
else()
  set(hello_pie ON)
  add_link_options("$<$<AND:$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>,$<NOT:$<BOOL:$<TARGET_PROPERTY:HELLO_FULLY_STATIC>>>>:-pie>")
endif()

# -static-pie: GCC 8 and Clang 12 with a C library built for it (glibc 2.27, musl). The check
# links and runs a program, since a toolchain can accept the flag and still make a program
# that cannot start.
set(HELLO_STATIC_PIE OFF)
if(hello_pie AND NOT CMAKE_CROSSCOMPILING)
  set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie)
  include(CheckCSourceRuns)
  check_c_source_runs("int main(void) { return 0; }" HELLO_HAVE_STATIC_PIE)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  set(HELLO_STATIC_PIE ${HELLO_HAVE_STATIC_PIE})
elseif(hello_pie)
  check_linker_flag(C -static-pie HELLO_HAVE_STATIC_PIE)
  set(HELLO_STATIC_PIE ${HELLO_HAVE_STATIC_PIE})
endif()
