# SPDX-License-Identifier: MIT
# The same sources give the same bytes wherever and whenever they are built: the folders of
# the source and build trees are not written into the objects (file names in debug
# information and in assertions' messages), and the run path that a program of the shared
# build is given to find the library in the build tree is relative to the program, so that
# its build id, which hashes it, does not depend on where the tree was built. Put ahead of the
# given flags, as the hardening is (Hardening.cmake), and in this folder's variables alone.
# Nothing else in the build reads the clock or the folder: archives are made deterministic by
# the toolchain's default (ar D), and the packages take their times from SOURCE_DATE_EPOCH
# (Package.cmake).
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)
# Not in a coverage build, whose counts name the sources by the paths they were compiled from.
if(CMAKE_C_COMPILER_ID MATCHES "GNU|Clang" AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" AND
   NOT "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}" MATCHES "--coverage")
  include(CheckCCompilerFlag)
  check_c_compiler_flag(-ffile-prefix-map=a=b HELLO_HAVE_FILE_PREFIX_MAP)
  if(HELLO_HAVE_FILE_PREFIX_MAP)
    set(prefix_maps "-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=${PROJECT_NAME}/"
                    "-ffile-prefix-map=${PROJECT_BINARY_DIR}/=${PROJECT_NAME}-build/")
    list(JOIN prefix_maps " " prefix_maps)
    foreach(language C CXX)
      string(STRIP "${prefix_maps} ${CMAKE_${language}_FLAGS}" CMAKE_${language}_FLAGS)
    endforeach()
  endif()
endif()
