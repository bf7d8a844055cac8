# SPDX-License-Identifier: MIT
# cmake -DCMAKE_TOOLCHAIN_FILE=cmake/armel.cmake: Debian armel: 32-bit ARM, soft-float calling convention.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(SPACEQUOTE_TRIPLET arm-linux-gnueabi)
set(SPACEQUOTE_QEMU_ARCH arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
