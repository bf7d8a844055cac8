# SPDX-License-Identifier: MIT
# cmake -DCMAKE_TOOLCHAIN_FILE=cmake/ppc64el.cmake: Debian ppc64el: 64-bit POWER, little-endian.
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(SPACEQUOTE_TRIPLET powerpc64le-linux-gnu)
set(SPACEQUOTE_QEMU_ARCH ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
