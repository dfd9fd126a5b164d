# How an executable links its run-time libraries:
#   static          everything, the C library too: no dynamic loader runs at start-up
#   static-runtime  the C++ run time and libgcc only; the C library stays shared
#   dynamic         the toolchain's default
# The mingw cross build links everything statically whatever the mode (see the toolchain).
# Every mode drops the sections of the static libraries that nothing refers to, so that less
# code lies between the pages that a run touches (see BENCHMARKS.md).
set(HELLO_LINK_MODES static static-runtime dynamic)
set(HELLO_LINK_MODE static CACHE STRING "How hello links its run-time libraries")
set_property(CACHE HELLO_LINK_MODE PROPERTY STRINGS ${HELLO_LINK_MODES})
if(NOT HELLO_LINK_MODE IN_LIST HELLO_LINK_MODES)
  message(FATAL_ERROR "HELLO_LINK_MODE must be one of ${HELLO_LINK_MODES}")
endif()

function(hello_link_mode target mode)
  if(WIN32)
    return()
  endif()
  target_link_options(${target} PRIVATE -Wl,--gc-sections)
  if(mode STREQUAL "static")
    target_link_options(${target} PRIVATE -static)
  elseif(mode STREQUAL "static-runtime")
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
