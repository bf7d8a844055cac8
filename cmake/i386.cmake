# SPDX-License-Identifier: MIT
# cmake -DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake: Debian i386: 32-bit x86.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(SPACEQUOTE_TRIPLET i686-linux-gnu)
set(SPACEQUOTE_QEMU_ARCH i386)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
