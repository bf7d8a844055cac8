# SPDX-License-Identifier: MIT
# Run by CPack on the staged install tree before packaging: compresses the
# manual pages and the changelog as Debian policy asks (gzip -9n: no name or
# time stamp, so the package is reproducible).
file(GLOB_RECURSE files
  "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/man/*.[1-9]"
  "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/doc/*/changelog")
foreach(f IN LISTS files)
  execute_process(COMMAND gzip -9nf "${f}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${f}")
  endif()
endforeach()
