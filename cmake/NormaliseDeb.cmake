# SPDX-License-Identifier: MIT
# Run by cpack after it has made the packages (CPACK_POST_BUILD_SCRIPTS): gives every member of
# each .deb the mode 0644, which is what dpkg-deb gives them, in place of the mode of the file
# that cpack wrote, which follows the umask. A .deb is an ar archive: an 8-byte magic string,
# then for each member a 60-byte header of text fields (the mode is 8 bytes at offset 40, the
# size 10 bytes at offset 48) and the member, padded to an even length.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  file(SIZE ${package} size)
  set(offset 8)
  while(offset LESS size)
    file(READ ${package} header OFFSET ${offset} LIMIT 60)
    string(SUBSTRING "${header}" 48 10 member_size)
    string(STRIP "${member_size}" member_size)
    math(EXPR mode_offset "${offset} + 40")
    file(WRITE ${package}.mode "100644  ")
    execute_process(COMMAND dd if=${package}.mode of=${package} bs=1 seek=${mode_offset}
                            count=8 conv=notrunc status=none RESULT_VARIABLE status)
    file(REMOVE ${package}.mode)
    if(status)
      message(FATAL_ERROR "could not set the modes of ${package}'s members")
    endif()
    math(EXPR offset "${offset} + 60 + ${member_size} + ${member_size} % 2")
  endwhile()
endforeach()
