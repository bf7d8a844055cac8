# SPDX-License-Identifier: MIT
# CPack project config, read by cpack before it packages.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

# Reproducible by default: with no SOURCE_DATE_EPOCH in the environment, the
# files are stamped with the time of the last commit, or without git with
# that of the changelog's newest entry, so two builds of one tree give the
# same bytes. An explicit SOURCE_DATE_EPOCH wins.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C ${CPACK_SPACEQUOTE_SOURCE_DIR} log -1 --format=%ct
    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
    # The trailer line of the first entry: " -- Name <address>  Sat, 19 Dec 2026 00:00:00 +0000".
    file(STRINGS ${CPACK_SPACEQUOTE_SOURCE_DIR}/docs/changelog trailers REGEX "^ -- .*>  ")
    list(GET trailers 0 trailer)
    string(REGEX REPLACE "^ -- .*>  " "" date "${trailer}")
    execute_process(COMMAND date -d "${date}" +%s
      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
      message(FATAL_ERROR "no time for the package: no git, and the changelog's date '${date}' does not parse")
    endif()
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
endif()

# Cross builds: Depends: libc6 (>= V), V the newest GLIBC_ symbol version
# the program needs, as dpkg-shlibdeps would derive it from libc6's symbols
# file on the target.
if(CPACK_SPACEQUOTE_BINARY)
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
