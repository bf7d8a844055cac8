# SPDX-License-Identifier: MIT
# cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel.cmake: Debian mipsel: 32-bit MIPS, little-endian.
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(SPACEQUOTE_TRIPLET mipsel-linux-gnu)
set(SPACEQUOTE_QEMU_ARCH mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
