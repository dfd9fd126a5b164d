# SPDX-License-Identifier: MIT
# What an install and the packages hold: hello, the header, the library, a CMake package so
# that another host can find_package(Export 1.0 CONFIG REQUIRED) and link Export::export, and
# a pkg-config file for hosts built without CMake.
include(CMakePackageConfigHelpers)
# Folders that an install makes have the same modes whatever the umask, in the install as in
# the packages.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Each file goes to one of three components, which are the three Debian packages: the
# program (hello), the run-time library (libexport1, in the shared build) and the development
# files (libexport-dev). The other packages (.tar.gz, the Windows .zip) hold all three.
if(TARGET hello)
  install(TARGETS hello RUNTIME COMPONENT program)
endif()
# The static library, or the shared one (BUILD_SHARED_LIBS): on ELF libexport.so.1.0.0 with
# its SONAME link libexport.so.1 and the link-time name libexport.so, on Windows export.dll
# in bin beside the programs and its import library in lib.
install(TARGETS export EXPORT ExportTargets ARCHIVE COMPONENT dev
        LIBRARY COMPONENT runtime NAMELINK_COMPONENT dev RUNTIME COMPONENT runtime
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The header, in the folder that the installed target gives its users.
install(FILES ${PROJECT_SOURCE_DIR}/export/include/export/export.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/export COMPONENT dev)
install(EXPORT ExportTargets NAMESPACE Export:: DESTINATION ${EXPORT_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ExportConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/ExportConfig.cmake
                              INSTALL_DESTINATION ${EXPORT_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ExportConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ExportConfig.cmake
              ${PROJECT_BINARY_DIR}/ExportConfigVersion.cmake
        DESTINATION ${EXPORT_CMAKE_DIR} COMPONENT dev)

# The prefix is found from where the .pc file lies, so that an unpacked package works
# wherever it was unpacked. A link with the static library needs the threads flag and the OS
# layer's libraries as well.
set(pkgconfig_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH EXPORT_PC_PREFIX /root/${pkgconfig_dir} /root)
string(REGEX REPLACE "/$" "" EXPORT_PC_PREFIX ${EXPORT_PC_PREFIX})
# A mingw host linked with -static takes no import library for -lexport, so the DLL's is named
# by its path.
if(WIN32 AND BUILD_SHARED_LIBS)
  set(EXPORT_PC_LIBS "\${libdir}/libexport.dll.a")
else()
  set(EXPORT_PC_LIBS "-L\${libdir} -lexport")
endif()
set(EXPORT_PC_PRIVATE_LIBS "")
if(NOT BUILD_SHARED_LIBS)
  if(NOT WIN32)
    set(EXPORT_PC_PRIVATE_LIBS -pthread)
  endif()
  foreach(library IN LISTS EXPORT_PLATFORM_LIBRARIES)
    string(APPEND EXPORT_PC_PRIVATE_LIBS " -l${library}")
  endforeach()
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/export.pc.in ${PROJECT_BINARY_DIR}/export.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/export.pc DESTINATION ${pkgconfig_dir} COMPONENT dev)

# The packages' names, and which of them this build makes: the run-time library only where
# there is a shared library to hold (on Windows, export.dll, in the one .zip).
set(hello_packages program hello dev libexport-dev)
if(BUILD_SHARED_LIBS)
  list(APPEND hello_packages runtime libexport1)
endif()

# What every package holds besides its files: the licence, as share/doc/PACKAGE/copyright (in
# Debian's machine-readable form), and the changelog, compressed without a name or a time so
# that it is the same bytes in every build. hello has its manual page.
find_program(GZIP gzip)
function(hello_gzip source output)
  execute_process(COMMAND ${GZIP} -9 -n -c ${source} OUTPUT_FILE ${output}
                  RESULT_VARIABLE status)
  if(status)
    message(FATAL_ERROR "gzip of ${source} failed: ${status}")
  endif()
endfunction()
if(GZIP)
  hello_gzip(${PROJECT_SOURCE_DIR}/packaging/changelog ${PROJECT_BINARY_DIR}/changelog.gz)
  if(TARGET hello AND NOT WIN32)
    hello_gzip(${PROJECT_SOURCE_DIR}/packaging/hello.1 ${PROJECT_BINARY_DIR}/hello.1.gz)
    install(FILES ${PROJECT_BINARY_DIR}/hello.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
            COMPONENT program)
  endif()
endif()
while(hello_packages)
  list(POP_FRONT hello_packages component package)
  if(component STREQUAL "program" AND NOT TARGET hello)
    continue()
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  if(GZIP)
    install(FILES ${PROJECT_BINARY_DIR}/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  endif()
  # hello's one override is for the static hello.
  if(NOT WIN32 AND EXISTS ${PROJECT_SOURCE_DIR}/packaging/${package}.lintian-overrides AND
     NOT (package STREQUAL "hello" AND NOT HELLO_LINK_MODE STREQUAL "static"))
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/${package}.lintian-overrides
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${package}
            COMPONENT ${component})
  endif()
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
  list(APPEND CPACK_COMPONENTS_ALL ${component})
endwhile()

# cpack in the build tree: .debs and a .tar.gz on Linux, a .zip for Windows.
set(HELLO_PACKAGE_MAINTAINER
    "the hello and Export component authors <maintainers@hello-export.invalid>" CACHE STRING
    "The Maintainer of the .deb packages: a distribution or a packager sets its own")
set(CPACK_PACKAGE_NAME hello)
set(CPACK_PACKAGE_VENDOR "the hello and Export component authors")
set(CPACK_PACKAGE_CONTACT "${HELLO_PACKAGE_MAINTAINER}")
# Each .deb's synopsis is the first line of its own description below.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
# Stripped; the debug symbols are dropped (the build tree keeps them, in a RelWithDebInfo build).
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR DEB TGZ)
endif()

# The .debs, one per component, as a distribution ships a library.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE hello)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${HELLO_PACKAGE_MAINTAINER}")
# Depends: from the libraries each package's programs and libraries need (dpkg-shlibdeps), and
# between the packages at this very version. A build that links nothing dynamically (the
# static library and a fully static hello) has no shared library to depend on, and runs no
# dpkg-shlibdeps, which then need not be installed: cpack only says that the packages have no
# dependencies (docs/packaging.md).
if(BUILD_SHARED_LIBS OR (TARGET hello AND NOT HELLO_LINK_MODE STREQUAL "static"))
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PROGRAM_DESCRIPTION "greets, and hands over to the Export component once
hello writes a greeting to standard output, calls the Export component's Init,
which writes something to standard error once the component has initialised
on a thread of its own, and writes the greeting again.")
set(CPACK_DEBIAN_DEV_DESCRIPTION "Export component: Init, ready once initialised (development files)
The Export component starts itself while the process starts, initialises on a
thread of its own, and makes every call of its one exported function, Init,
wait until it is ready.
.
This package holds the header, the library to link with, its CMake package
(find_package(Export)) and its pkg-config file (export).")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "Export component: Init, ready once initialised (shared library)
The Export component starts itself while the process starts, initialises on a
thread of its own, and makes every call of its one exported function, Init,
wait until it is ready.
.
This package holds the shared library, libexport.so.1.")
if(BUILD_SHARED_LIBS AND NOT WIN32)
  set(CPACK_COMPONENT_PROGRAM_DEPENDS runtime)
  set(CPACK_COMPONENT_DEV_DEPENDS runtime)
  # The library's shlibs, its symbols file (each symbol with the version that brought it) and
  # the trigger that runs ldconfig once the package is installed or removed.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  configure_file(${PROJECT_SOURCE_DIR}/packaging/libexport1.symbols
                 ${PROJECT_BINARY_DIR}/packaging/symbols COPYONLY)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/triggers
                 ${PROJECT_BINARY_DIR}/packaging/triggers COPYONLY)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/symbols
                                                 ${PROJECT_BINARY_DIR}/packaging/triggers)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
  # dpkg-shlibdeps finds the library that hello needs in the build tree.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/export)
endif()
# The members of a .deb (an ar archive) get the modes of the files that cpack wrote, which
# follow the umask; they are set to one mode afterwards, so that a package is the same bytes
# whatever the umask.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/NormaliseDeb.cmake)
# The same for the folders in every package.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/NormaliseStaging.cmake)
include(CPack)
