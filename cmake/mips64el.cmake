# SPDX-License-Identifier: MIT
# cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mips64el.cmake: Debian mips64el: 64-bit MIPS, little-endian.
set(CMAKE_SYSTEM_PROCESSOR mips64)
set(SPACEQUOTE_TRIPLET mips64el-linux-gnuabi64)
set(SPACEQUOTE_QEMU_ARCH mips64el)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
