# SPDX-License-Identifier: MIT
# cmake -DCMAKE_TOOLCHAIN_FILE=cmake/arm64.cmake: Debian arm64 (aarch64).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(SPACEQUOTE_TRIPLET aarch64-linux-gnu)
set(SPACEQUOTE_QEMU_ARCH aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
