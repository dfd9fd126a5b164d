# What an install and the packages hold: hello, the header, the library, a CMake package so
# that another host can find_package(Export 1.0 CONFIG REQUIRED) and link Export::export, and
# a pkg-config file for hosts built without CMake.
include(CMakePackageConfigHelpers)
if(TARGET hello)
  install(TARGETS hello RUNTIME)
endif()
# The static library, or the shared one (BUILD_SHARED_LIBS): on ELF libexport.so.1.0.0 with
# its SONAME link libexport.so.1 and the link-time name libexport.so, on Windows export.dll
# in bin beside the programs and its import library in lib.
install(TARGETS export EXPORT ExportTargets ARCHIVE LIBRARY RUNTIME
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The header, in the folder that the installed target gives its users.
install(FILES ${PROJECT_SOURCE_DIR}/export/include/export/export.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/export)
install(EXPORT ExportTargets NAMESPACE Export:: DESTINATION ${EXPORT_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ExportConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/ExportConfig.cmake
                              INSTALL_DESTINATION ${EXPORT_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ExportConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ExportConfig.cmake
              ${PROJECT_BINARY_DIR}/ExportConfigVersion.cmake
        DESTINATION ${EXPORT_CMAKE_DIR})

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
install(FILES ${PROJECT_BINARY_DIR}/export.pc DESTINATION ${pkgconfig_dir})

# cpack in the build tree: a .deb and a .tar.gz on Linux, a .zip for Windows.
set(CPACK_PACKAGE_NAME hello-export)
set(CPACK_PACKAGE_VENDOR "The hello developers")
set(CPACK_PACKAGE_CONTACT "The hello developers <hello@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR DEB TGZ)
endif()
include(CPack)
