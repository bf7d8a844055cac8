# SPDX-License-Identifier: MIT
# cmake -DCMAKE_TOOLCHAIN_FILE=cmake/riscv64.cmake: Debian riscv64.
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(SPACEQUOTE_TRIPLET riscv64-linux-gnu)
set(SPACEQUOTE_QEMU_ARCH riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
