# SPDX-License-Identifier: MIT
# cmake -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake: Debian armhf: 32-bit ARMv7 with hardware floating point.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(SPACEQUOTE_TRIPLET arm-linux-gnueabihf)
set(SPACEQUOTE_QEMU_ARCH arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
