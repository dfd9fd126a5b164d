# SPDX-License-Identifier: MIT
# Run by cpack after it has made the packages (CPACK_POST_BUILD_SCRIPTS): gives every member of
# each .deb the mode 0644, which is what dpkg-deb gives them, in place of the mode of the file
# that cpack wrote, which follows the umask. A .deb is an ar archive: an 8-byte magic string,
# then for each member a 60-byte header of text fields (the mode is 8 bytes at offset 40, the
# size 10 bytes at offset 48) and the member, padded to an even length.
#
# Before that, the run-time library's package loses the postinst and postrm that cpack writes
# for any package with a shared library in /usr/lib, which only run ldconfig: its triggers file
# already has dpkg run it, once for all packages installed together. Its control archive is
# made again with the same owner, order and times (GNU tar), and put back in place (ar).
find_program(TAR NAMES gtar tar)
find_program(AR NAMES ar)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "/libexport1_[^/]*\\.deb$")
    continue()
  endif()
  set(work ${package}.control)
  file(REMOVE_RECURSE ${work})
  file(MAKE_DIRECTORY ${work}/control)
  execute_process(COMMAND ${AR} x ${package} control.tar.gz WORKING_DIRECTORY ${work}
                  RESULT_VARIABLE status)
  execute_process(COMMAND ${TAR} -xzf ../control.tar.gz WORKING_DIRECTORY ${work}/control
                  RESULT_VARIABLE status2)
  if(status OR status2 OR NOT EXISTS ${work}/control/triggers)
    message(FATAL_ERROR "could not read the control archive of ${package}")
  endif()
  file(REMOVE ${work}/control/postinst ${work}/control/postrm ${work}/control.tar.gz)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(mtime "@$ENV{SOURCE_DATE_EPOCH}")
  else()
    file(TIMESTAMP ${package} mtime "%Y-%m-%d %H:%M:%S" UTC)
  endif()
  execute_process(COMMAND ${TAR} --sort=name --owner=0 --group=0 --numeric-owner
                          --mtime=${mtime} --mode=u=rwX,go=rX -cf ../control.tar .
                  WORKING_DIRECTORY ${work}/control RESULT_VARIABLE status)
  if(NOT status)
    execute_process(COMMAND gzip -9 -n control.tar WORKING_DIRECTORY ${work}
                    RESULT_VARIABLE status)
  endif()
  execute_process(COMMAND ${AR} rD ${package} control.tar.gz WORKING_DIRECTORY ${work}
                  RESULT_VARIABLE status2)
  file(REMOVE_RECURSE ${work})
  if(status OR status2)
    message(FATAL_ERROR "could not write the control archive of ${package}")
  endif()
endforeach()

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
