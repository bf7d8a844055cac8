# SPDX-License-Identifier: MIT
# CPack project config for cross builds: Depends: libc6 (>= V), V the
# newest GLIBC_ symbol version the program needs, as dpkg-shlibdeps would
# derive it from libc6's symbols file on the target.
if(CPACK_GENERATOR STREQUAL "DEB")
  execute_process(COMMAND readelf -V --wide ${CPACK_SPACEQUOTE_BINARY}
    OUTPUT_VARIABLE versions RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "readelf -V ${CPACK_SPACEQUOTE_BINARY} failed")
  endif()
  string(REGEX MATCHALL "Name: GLIBC_[0-9.]+" names "${versions}")
  set(newest 0)
  foreach(name IN LISTS names)
    string(REPLACE "Name: GLIBC_" "" v "${name}")
    if(v VERSION_GREATER newest)
      set(newest ${v})
    endif()
  endforeach()
  if(newest VERSION_EQUAL 0)
    message(FATAL_ERROR "no GLIBC_ version found in ${CPACK_SPACEQUOTE_BINARY}")
  endif()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${newest})")
endif()
