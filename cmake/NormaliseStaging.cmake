# SPDX-License-Identifier: MIT
# Run by cpack once it has installed what a package holds and before it packs it
# (CPACK_PRE_BUILD_SCRIPTS): every folder gets the mode 0755. The install asks for that mode
# (CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS), but it makes folders with mkdir, which the
# umask still narrows, so that a build under umask 077 would pack its folders as 0700.
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
    file(CHMOD "${entry}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
         GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
