# SPDX-License-Identifier: MIT
# How an executable links its run-time libraries:
#   static          everything, the C library too: no dynamic loader runs at start-up; a
#                   static position-independent executable where the toolchain makes one
#                   (HELLO_STATIC_PIE, Hardening.cmake), which relocates itself as it starts
#   static-runtime  the C++ run time and libgcc only; the C library stays shared
#   dynamic         the toolchain's default
# The mingw cross build links everything statically whatever the mode (see the toolchain).
# hello built with the shared library (BUILD_SHARED_LIBS) links dynamically on ELF, since a
# fully static executable cannot load a shared object.
# Every mode drops the sections of the static libraries that nothing refers to, so that less
# code lies between the pages that a run touches (see BENCHMARKS.md).
set(HELLO_LINK_MODES static static-runtime dynamic)
if(BUILD_SHARED_LIBS AND NOT WIN32)
  set(hello_default_link_mode dynamic)
else()
  set(hello_default_link_mode static)
endif()
set(HELLO_LINK_MODE ${hello_default_link_mode} CACHE STRING "How hello links its run-time libraries")
set_property(CACHE HELLO_LINK_MODE PROPERTY STRINGS ${HELLO_LINK_MODES})
if(NOT HELLO_LINK_MODE IN_LIST HELLO_LINK_MODES)
  message(FATAL_ERROR "HELLO_LINK_MODE must be one of ${HELLO_LINK_MODES}")
endif()
if(BUILD_SHARED_LIBS AND NOT WIN32 AND HELLO_LINK_MODE STREQUAL "static")
  message(FATAL_ERROR "a fully static hello cannot take the shared library: "
                      "HELLO_LINK_MODE=dynamic or static-runtime with BUILD_SHARED_LIBS")
endif()

function(hello_link_mode target mode)
  if(WIN32)
    return()
  endif()
  target_link_options(${target} PRIVATE -Wl,--gc-sections)
  if(mode STREQUAL "static")
    set_target_properties(${target} PROPERTIES HELLO_FULLY_STATIC ON)
  endif()
  if(mode STREQUAL "static" AND HELLO_STATIC_PIE)
    target_link_options(${target} PRIVATE -static-pie)
  elseif(mode STREQUAL "static")
    target_link_options(${target} PRIVATE -static)
  elseif(mode STREQUAL "static-runtime")
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
